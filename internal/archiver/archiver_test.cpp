#include "internal/archiver/archiver.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <regex>

#include "internal/archiver/detail.h"
#include "internal/archiver/limits.h"
#include "internal/archiver/zipwriter.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/notify/notify.h"
#include "internal/testutil/testutil.h"
#include "internal/trash/trash.h"

namespace larkspur::archiver {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// ---- fixtures built in the tests themselves -------------------------------

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// One entry of a hand-made zip archive: raw name bytes, flags and attributes
// exactly as given, so that hostile and foreign archives can be reproduced.
struct RawEntry {
  std::string name;
  std::string content;
  uint16_t flags = 0;
  uint16_t made_by = 3 << 8 | 20;  // unix
  uint32_t attrs = uint32_t{S_IFREG | 0644} << 16;
  bool deflate = false;
  int reuse_local_of = -1;  // point the directory at an earlier entry's data
};

std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out, cd;
  std::vector<uint32_t> offsets;
  for (const RawEntry& e : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
    std::string data = e.content;
    if (e.deflate) Deflate(e.content, data, crc);
    uint32_t offset = static_cast<uint32_t>(out.size());
    if (e.reuse_local_of >= 0) {
      offset = offsets[e.reuse_local_of];
    } else {
      Put32(out, 0x04034b50);
      Put16(out, 20);
      Put16(out, e.flags);
      Put16(out, e.deflate ? 8 : 0);
      Put32(out, 0);
      Put32(out, crc);
      Put32(out, static_cast<uint32_t>(data.size()));
      Put32(out, static_cast<uint32_t>(e.content.size()));
      Put16(out, static_cast<uint16_t>(e.name.size()));
      Put16(out, 0);
      out += e.name;
      out += data;
    }
    offsets.push_back(offset);
    Put32(cd, 0x02014b50);
    Put16(cd, e.made_by);
    Put16(cd, 20);
    Put16(cd, e.flags);
    Put16(cd, e.deflate ? 8 : 0);
    Put32(cd, 0);
    Put32(cd, crc);
    Put32(cd, static_cast<uint32_t>(data.size()));
    Put32(cd, static_cast<uint32_t>(e.content.size()));
    Put16(cd, static_cast<uint16_t>(e.name.size()));
    Put32(cd, 0);  // extra and comment lengths
    Put32(cd, 0);  // disk and internal attributes
    Put32(cd, e.attrs);
    Put32(cd, offset);
    cd += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += cd;
  Put32(out, 0x06054b50);
  Put32(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(cd.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

// A tar.gz written by the tar library, with any entry type.
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content;  // file content, or the link target
};

void WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en,
                               e.type == AE_IFREG && e.name.empty() ? AE_IFREG : e.type);
    archive_entry_set_perm(en, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.content.c_str());
    if (e.type == 0) {  // a hard link
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.content.c_str());
    }
    if (e.type == AE_IFREG) {
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below root, relative, folders marked with a trailing "/".
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Perm(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The names of a zip archive's entries as the library reads them.
std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> names;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++)
    names.push_back(zip_get_name(z, i, 0));
  zip_close(z);
  return names;
}

// ---- names and paths ----------------------------------------------------

TEST(DecodeFilenameTest, Table) {
  struct Case {
    std::string raw;
    bool not_utf8;
    std::string want;
  };
  for (const Case& c : std::to_array<Case>({
           {"plain/ascii.txt", true, "plain/ascii.txt"},
           {"\xb2\xe2\xca\xd4.txt", true, "测试.txt"},
           // A GBK trail byte 0x5C is part of the character, not a backslash.
           {"\x81\x5c/a.txt", true, "乗/a.txt"},
           {"中文.txt", false, "中文.txt"},
           // Marked as UTF-8 but not valid UTF-8: decoded anyway.
           {"\xd6\xd0\xce\xc4", false, "中文"},
           // Not GB18030 either: the raw name stays.
           {"bad\x80", true, "bad\x80"},
       })) {
    EXPECT_EQ(decodeFilename(c.raw, c.not_utf8), c.want) << base::Quote(c.raw);
  }
}

TEST(SanitizeExtractPathTest, Table) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  for (const Case& c : std::to_array<Case>({
           {"a/b.txt", "/out/a/b.txt"},
           {"./a/../b", "/out/b"},
           {".", "/out"},
           {"/etc/passwd", "/out/etc/passwd"},
           {"..\\..\\evil.txt", "/out/..\\..\\evil.txt"},
           {"../../evil.txt", ""},
           {"a/../../evil.txt", ""},
           {"../out2/x", ""},
           {std::string("a\0b", 3), ""},
       })) {
    auto got = sanitizeExtractPath("/out/", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << base::Quote(c.name);
      EXPECT_EQ(got.error().message(), "非法文件路径（检测到越界穿越风险）: " + c.name);
    } else {
      ASSERT_TRUE(got.ok()) << base::Quote(c.name);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SmartWrapperTest, Table) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::string want;
  };
  for (const Case& c : std::to_array<Case>({
           {{{"a.txt", false}, {"b.txt", false}}, "pack"},
           {{{"proj/", true}, {"proj/a.txt", false}, {"/proj/sub/", true}}, ""},
           {{{"proj/a.txt", false}, {"proj/b/c.txt", false}}, ""},
           {{{"notes.txt", false}}, "pack"},
           {{{"proj", false}, {"proj/a", false}}, "pack"},
           {{{"/", true}, {"", false}}, ""},
           {{}, ""},
       })) {
    EXPECT_EQ(determineSmartWrapperFolder(c.entries, "pack"), c.want)
        << c.entries.size() << " entries";
  }
}

// ---- extraction ---------------------------------------------------------

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Out());
    testutil::WriteFile(Sentinel(), "untouched");
    old_trash_ = trash::SetImplementation([this](const std::string& p) {
      trashed_.push_back(p);
      return std::string();
    });
  }
  void TearDown() override {
    trash::SetImplementation(old_trash_);
    // Nothing may ever appear outside the output folder.
    EXPECT_EQ(testutil::ReadFile(Sentinel()), "untouched");
    EXPECT_THAT(Tree(dir_.Path("outside")), ElementsAre("sentinel.txt"));
  }
  std::string Out() const { return dir_.Path("out"); }
  std::string Sentinel() const { return dir_.Path("outside/sentinel.txt"); }
  std::string Zip(const std::string& name, const std::vector<RawEntry>& entries) {
    std::string path = dir_.Path(name);
    testutil::WriteFile(path, RawZip(entries));
    return path;
  }

  testutil::TempDir dir_;
  std::vector<std::string> trashed_;
  trash::Implementation old_trash_;
};

TEST_F(ExtractTest, WrapperDecision) {
  auto [a, sa] =
      ExtractZip({}, Zip("loose.zip", {{"a.txt", "A"}, {"b.txt", "B"}}), Out(), false);
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  EXPECT_EQ(a.OutputDir, Out() + "/loose");
  EXPECT_EQ(a.ExtractedFiles, 2);
  auto [b, sb] = ExtractZip(
      {},
      Zip("p.zip", {{"proj/", "", 0, 3 << 8 | 20, uint32_t{S_IFDIR | 0755} << 16},
                    {"proj/x", "X"}}),
      Out(), false);
  EXPECT_EQ(b.OutputDir, Out());
  auto [c, sc] = ExtractZip({}, Zip("single.zip", {{"notes.txt", "N"}}), "", false);
  EXPECT_EQ(c.OutputDir, dir_.Path("single"));
  EXPECT_THAT(Tree(Out()),
              ElementsAre("loose/", "loose/a.txt", "loose/b.txt", "proj/", "proj/x"));
  EXPECT_EQ(testutil::ReadFile(dir_.Path("single/notes.txt")), "N");
}

TEST_F(ExtractTest, HostileZipStaysInside) {
  fs::create_directories(Out() + "/evil");
  // Planted before extraction: a link inside the output tree pointing out.
  fs::create_directory_symlink(dir_.Path("outside"), Out() + "/evil/planted");
  const uint32_t link = uint32_t{S_IFLNK | 0777} << 16;
  std::string zip =
      Zip("evil.zip",
          {
              {"../../escape.txt", "x"},
              {"../outside/sentinel.txt", "overwritten"},
              {"/abs.txt", "abs"},
              {"escape", "../outside", 0, 3 << 8 | 20,
               link},  // a link entry, then a file through it
              {"escape/sentinel.txt", "through the link"},
              {"planted/sentinel.txt", "through the planted link"},
              {std::string("nul\0.txt", 8), "nul"},
              {"dup.txt", "first"},
              {"dup.txt", "second"},
              {"shape", "a file"},
              {"shape/inner.txt", "under a file"},
              {"hollow/", "", 0, 3 << 8 | 20, uint32_t{S_IFDIR | 0755} << 16},
              {"hollow", "a file over a folder"},
              {"suid.sh", "#!/bin/sh", 0, 3 << 8 | 20, uint32_t{S_IFREG | 06755} << 16},
          });
  auto [r, st] = ExtractZip({}, zip, Out(), false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.OutputDir, Out() + "/evil");
  EXPECT_EQ(r.ExtractedFiles,
            6);  // abs.txt, escape/sentinel.txt, dup.txt twice, shape, suid.sh
  EXPECT_THAT(Tree(Out() + "/evil"),
              ElementsAre("abs.txt", "dup.txt", "escape/", "escape/sentinel.txt",
                          "hollow/", "planted", "shape", "suid.sh"));
  EXPECT_EQ(testutil::ReadFile(Out() + "/evil/dup.txt"), "second");
  EXPECT_EQ(Perm(Out() + "/evil/suid.sh") & 07000, 0u);
}

TEST_F(ExtractTest, PlantedWrapperLinkFailsTheArchive) {
  fs::create_directory_symlink(dir_.Path("outside"), Out() + "/loose");
  auto [r, st] =
      ExtractZip({}, Zip("loose.zip", {{"sentinel.txt", "x"}, {"b", "y"}}), Out(), false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.OutputDir, Out() + "/loose");
  EXPECT_EQ(r.ExtractedFiles, 0);
  EXPECT_FALSE(r.Error.empty());
}

TEST_F(ExtractTest, OverlappingEntriesAreRefused) {
  // Two directory entries sharing one local entry: the small archive that
  // expands the same bytes many times over.
  std::string zip =
      Zip("bomb.zip", {{"one.txt", "shared data"},
                       {"two.txt", "", 0, 3 << 8 | 20, uint32_t{S_IFREG | 0644} << 16,
                        false, 0}});
  auto [r, st] = ExtractZip({}, zip, Out(), false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.Error, std::string(kBombPrefix) + "two.txt");
  EXPECT_EQ(r.ExtractedFiles, 0);
  EXPECT_FALSE(fs::exists(Out() + "/bomb"));
}

TEST_F(ExtractTest, ChineseWindowsZip) {
  // As written by the archiver of a Chinese-language Windows: GB18030 names,
  // flag bit 11 clear, MS-DOS attributes; beside it one entry marked UTF-8.
  const uint16_t fat = 0 << 8 | 20;
  std::string zip = Zip(
      "资料.zip",
      {
          {"\xd7\xca\xc1\xcf/", "", 0, fat, 0x10},
          {"\xd7\xca\xc1\xcf/\xb2\xe2\xca\xd4\xce\xc4\xb5\xb5.txt", "doc", 0, fat, 0x20},
          {"\xd7\xca\xc1\xcf/\x81\x5c.txt", "gbk 5c", 0, fat, 0x21},
          {"资料/中文.txt", "utf8", 0x800, fat, 0x20},
      });
  auto [r, st] = ExtractZip({}, zip, Out(), false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.OutputDir, Out());  // one top-level folder: no wrapper
  EXPECT_EQ(r.ExtractedFiles, 3);
  EXPECT_THAT(Tree(Out()),
              ElementsAre("资料/", "资料/中文.txt", "资料/乗.txt", "资料/测试文档.txt"));
  EXPECT_EQ(testutil::ReadFile(Out() + "/资料/测试文档.txt"), "doc");
  EXPECT_EQ(Perm(Out() + "/资料/乗.txt") & 0222, 0u);  // the read-only attribute
}

TEST_F(ExtractTest, TarGz) {
  const std::string tgz = dir_.Path("photos.tar.gz");
  WriteTarGz(tgz, {
                      {"a.jpg", AE_IFREG, 0644, "jpeg"},
                      {"sub", AE_IFDIR, 0755, ""},
                      {"sub/b.jpg", AE_IFREG, 06755, "b"},
                      {"sub/中文.jpg", AE_IFREG, 0600, "utf8"},
                      {"link.jpg", AE_IFLNK, 0777, "../outside/sentinel.txt"},
                      {"hard.jpg", 0, 0644, "a.jpg"},
                      {"fifo", AE_IFIFO, 0644, ""},
                      {"../escape.jpg", AE_IFREG, 0644, "x"},
                      {"/abs.jpg", AE_IFREG, 0644, "abs"},
                  });
  auto [r, st] = ExtractTarGz({}, tgz, Out(), true);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.OutputDir, Out() + "/photos");
  EXPECT_EQ(r.ExtractedFiles, 5);  // the hard link to a.jpg included
  EXPECT_THAT(Tree(Out() + "/photos"), ElementsAre("a.jpg", "abs.jpg", "hard.jpg", "sub/",
                                                   "sub/b.jpg", "sub/中文.jpg"));
  EXPECT_EQ(Perm(Out() + "/photos/sub/b.jpg") & 07000, 0u);
  EXPECT_THAT(trashed_, ElementsAre(tgz));

  // photos.tgz unpacks into the same folder; a damaged tail ends quietly.
  std::string bytes = testutil::ReadFile(tgz);
  testutil::WriteFile(dir_.Path("photos.tgz"), bytes.substr(0, bytes.size() - 40));
  auto [t, tst] = ExtractTarGz({}, dir_.Path("photos.tgz"), Out(), false);
  EXPECT_TRUE(tst.ok());
  EXPECT_EQ(t.OutputDir, Out() + "/photos");

  // A gzip file that holds no tar archive: its folder, no files, success.
  {
    gzFile gz = gzopen(dir_.Path("notes.gz").c_str(), "wb");
    gzputs(gz, "just some text, not a tar archive");
    gzclose(gz);
  }
  auto [g, gst] = ExtractTarGz({}, dir_.Path("notes.gz"), Out(), false);
  EXPECT_TRUE(gst.ok());
  EXPECT_EQ(g.ExtractedFiles, 0);
  EXPECT_TRUE(fs::is_directory(Out() + "/notes"));

  testutil::WriteFile(dir_.Path("fake.tgz"), "not gzip at all");
  auto [f, fst] = ExtractTarGz({}, dir_.Path("fake.tgz"), Out(), false);
  EXPECT_FALSE(fst.ok());
  EXPECT_EQ(f.OutputDir, "");
  EXPECT_FALSE(f.Error.empty());

}

TEST_F(ExtractTest, BatchProgressFailuresAndTrash) {
  std::string a = Zip("a.zip", {{"a.txt", "A"}});
  std::string b = dir_.Path("b.rar");
  testutil::WriteFile(b, "rar");
  std::string c = dir_.Path("c.tgz");
  WriteTarGz(c, {{"c.txt", AE_IFREG, 0644, "C"}});
  std::string evil = Zip("evil.ZIP", {{"../x", "x"}});
  std::vector<std::pair<int, std::string>> calls;
  BatchExtractResult r =
      BatchExtract({}, {a, b, c, evil}, Out(), true,
                   [&](int cur, int total, const std::string& file, int pct) {
                     EXPECT_EQ(total, 4);
                     calls.emplace_back(pct, file);
                     if (pct == 100) {
                       EXPECT_EQ(cur, 4);
                     }
                   });
  EXPECT_EQ(r.Total, 4);
  EXPECT_EQ(r.Succeeded, 3);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.Results[1].Error, "暂不支持的归档格式: .rar");
  EXPECT_THAT(
      calls,
      ElementsAre(std::pair(0, std::string("a.zip")), std::pair(25, std::string("b.rar")),
                  std::pair(50, std::string("c.tgz")),
                  std::pair(75, std::string("evil.ZIP")), std::pair(100, std::string())));
  // Only archives that gave at least one file go to the Trash.
  EXPECT_THAT(trashed_, ElementsAre(a, c));
  EXPECT_EQ(nlohmann::ordered_json(r.Results[1]).dump(),
            fmt::format(R"({{"archivePath":"{}","outputDir":"","extractedFiles":0,)"
                        R"("error":"暂不支持的归档格式: .rar"}})",
                        b));
  EXPECT_EQ(nlohmann::ordered_json(r.Results[0]).dump(),
            fmt::format(R"({{"archivePath":"{}","outputDir":"{}/a","extractedFiles":1}})",
                        a, Out()));

  std::vector<int> thirds;
  BatchExtract({}, {a, b, c}, Out(), false,
               [&](int, int, const std::string&, int pct) { thirds.push_back(pct); });
  EXPECT_THAT(thirds, ElementsAre(0, 33, 66, 100));
}

TEST_F(ExtractTest, CancelDuringSecondArchive) {
  std::vector<std::string> zips;
  for (auto n : {"1.zip", "2.zip", "3.zip"})
    zips.push_back(Zip(n, {{"f", "x"}, {"g", "y"}}));
  std::vector<std::string> events;
  EventSink sink = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.push_back(std::string(name) + " " + payload.dump());
    if (name == "archive:extract:progress" && payload["current"] == 2) CancelArchive();
  };
  BatchExtractResult r = RunBatchExtract(sink, zips, Out(), false);
  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_EQ(r.Results[1].Error, "操作已取消");
  EXPECT_EQ(r.Results[1].ExtractedFiles, 0);
  EXPECT_THAT(
      events,
      ElementsAre(
          R"(archive:extract:start {"total":3})",
          R"(archive:extract:progress {"current":1,"total":3,"file":"1.zip","percent":0})",
          R"(archive:extract:progress {"current":2,"total":3,"file":"2.zip","percent":33})",
          R"(archive:extract:done {"succeeded":1,"failed":1})"));
}

// ---- compression --------------------------------------------------------

class CompressTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return dir_.Path(rel); }
  testutil::TempDir dir_;
};

TEST_F(CompressTest, SeparateMode) {
  testutil::WriteFile(P("Reports/r1.pdf"), "r1");
  testutil::WriteFile(P("Reports/sub/r2.pdf"), "r2");
  testutil::WriteFile(P("a.txt"), "a");
  std::vector<int> percents;
  BatchCompressResult r = BatchCompress(
      {}, {P("Reports"), P("a.txt"), P("missing")},
      [&](int, int, const std::string&, int pct) { percents.push_back(pct); }, "", "",
      true);
  EXPECT_EQ(r.TotalArchives, 2);
  EXPECT_THAT(r.OutputPaths, ElementsAre(P("Reports.zip"), P("a.txt.zip")));
  EXPECT_THAT(percents, ElementsAre(0, 33, 66, 100));
  EXPECT_THAT(
      ZipNames(P("Reports.zip")),
      ElementsAre("Reports/", "Reports/r1.pdf", "Reports/sub/", "Reports/sub/r2.pdf"));
  EXPECT_THAT(ZipNames(P("a.txt.zip")), ElementsAre("a.txt"));
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Errors, ElementsAre("missing: stat " + P("missing") +
                                    ": No such file or directory"));
  // The empty archive of the missing source stays: a valid zip of no entries.
  EXPECT_TRUE(testutil::Exists(P("missing.zip")));
  EXPECT_THAT(ZipNames(P("missing.zip")), ElementsAre());
  EXPECT_EQ(nlohmann::ordered_json(BatchCompressResult{}).dump(),
            R"({"totalArchives":0,"outputPaths":[],"failed":0,"errors":[]})");
}

TEST_F(CompressTest, CombinedModeNames) {
  testutil::WriteFile(P("in/x.txt"), "x");
  testutil::WriteFile(P("in/y.txt"), "y");
  struct Case {
    std::string name;
    std::string want;  // a regular expression over the archive's file name
  };
  for (const Case& c : std::to_array<Case>({
           {"", R"(Archive_\d{8}_\d{6}\.zip)"},
           {"Backup", "Backup\\.zip"},
           {"BACKUP.ZIP", "BACKUP\\.ZIP"},
       })) {
    BatchCompressResult r =
        BatchCompress({}, {P("in/x.txt"), P("in/y.txt")}, {}, "", c.name, false);
    ASSERT_EQ(r.OutputPaths.size(), 1u) << c.name;
    EXPECT_EQ(base::Dir(r.OutputPaths[0]), P("in"));
    EXPECT_TRUE(std::regex_match(base::Base(r.OutputPaths[0]), std::regex(c.want)))
        << r.OutputPaths[0];
    EXPECT_THAT(ZipNames(r.OutputPaths[0]), ElementsAre("x.txt", "y.txt"));
  }
}

TEST_F(CompressTest, StrictAndLenientProblems) {
  testutil::WriteFile(P("src/ok.txt"), "ok");
  ASSERT_EQ(::mkfifo(P("src/pipe").c_str(), 0644), 0);
  fs::create_symlink("ok.txt", P("src/link"));
  // A file the system refuses to read, even for the superuser.
  const std::string unreadable = "/proc/self/mem";
  BatchCompressResult r =
      BatchCompress({}, {P("src"), unreadable, P("gone")}, {}, P("out"), "all", false);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_THAT(ZipNames(P("out/all.zip")), ElementsAre("src/", "src/link", "src/ok.txt"));

  base::Status st = CompressItem({}, unreadable, P("out/mem.zip"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("read /proc/self/mem"));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(
      CompressItem(stop.get_token(), P("src"), P("out/c.zip")).error().canceled());
  EXPECT_TRUE(
      CompressMultiple(stop.get_token(), {P("src")}, P("out/c.zip")).error().canceled());
}

TEST_F(CompressTest, RoundTripKeepsNamesModesAndContent) {
  const std::string big = [] {
    std::string s(9 << 20, '\0');  // large enough to be deflated while written
    uint32_t x = 1;
    for (char& ch : s) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return s;
  }();
  testutil::WriteFile(P("资料库/报告.txt"), "季度报告");
  testutil::WriteFile(P("资料库/子目录/big.bin"), big);
  testutil::WriteFile(P("资料库/run.sh"), "#!/bin/sh");
  fs::permissions(P("资料库/run.sh"), fs::perms(0750));
  testutil::SetMtime(P("资料库/报告.txt"), 1700000000);
  ASSERT_TRUE(CompressItem({}, P("资料库"), P("资料库.zip")).ok());

  int fd = ::open(P("资料库.zip").c_str(), O_RDONLY);
  auto dir = ReadZipDirectory(fd, fs::file_size(P("资料库.zip")));
  ::close(fd);
  ASSERT_TRUE(dir.ok());
  for (const ZipDirEntry& e : *dir) {
    EXPECT_NE(e.flags & 0x800, 0) << e.raw_name;  // every name here is beyond ASCII
    EXPECT_EQ(e.method, e.raw_name.ends_with("/") ? 0 : 8) << e.raw_name;
  }

  fs::create_directories(P("x"));
  auto [r, st] = ExtractZip({}, P("资料库.zip"), P("x"), false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.OutputDir, P("x"));
  EXPECT_EQ(r.ExtractedFiles, 3);
  EXPECT_THAT(Tree(P("x")), ElementsAre("资料库/", "资料库/run.sh", "资料库/子目录/",
                                        "资料库/子目录/big.bin", "资料库/报告.txt"));
  EXPECT_EQ(testutil::ReadFile(P("x/资料库/报告.txt")), "季度报告");
  EXPECT_TRUE(testutil::ReadFile(P("x/资料库/子目录/big.bin")) == big);
  EXPECT_EQ(Perm(P("x/资料库/run.sh")), 0750u);

  zip_t* z = zip_open(P("资料库.zip").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(z, nullptr);
  zip_stat_t zs;
  ASSERT_EQ(zip_stat(z, "资料库/报告.txt", 0, &zs), 0);
  EXPECT_EQ(zs.mtime, 1700000000);
  EXPECT_EQ(zip_compression_method_supported(ZIP_CM_DEFLATE, 1), 1);
  zip_close(z);
}

TEST_F(CompressTest, CancelThroughTheSlot) {
  testutil::WriteFile(P("a/1.txt"), "1");
  testutil::WriteFile(P("b/2.txt"), "2");
  std::vector<std::string> events;
  EventSink sink = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.push_back(std::string(name) + " " + payload.dump());
    if (payload.contains("current") && payload["current"] == 2) CancelArchive();
  };
  BatchCompressResult r = RunBatchCompress(sink, {P("a"), P("b")}, P("out"), "", true);
  EXPECT_EQ(r.TotalArchives, 1);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Errors, ElementsAre("b: context canceled"));
  EXPECT_THAT(
      events,
      ElementsAre(
          R"(archive:compress:start {"sources":2})",
          R"(archive:compress:progress {"current":1,"total":2,"file":"a","percent":0})",
          R"(archive:compress:progress {"current":2,"total":2,"file":"b","percent":50})",
          R"(archive:compress:progress {"current":1,"total":1,"file":"","percent":100})",
          R"(archive:compress:done {"archives":1,"failed":1})"));
}

// ---- one-shot modes -----------------------------------------------------

TEST(OneShotTest, Notifications) {
  testutil::TempDir dir;
  std::vector<std::pair<std::string, std::string>> posted;
  auto old = notify::SetSender([&](const std::string& t, const std::string& b) {
    posted.emplace_back(t, b);
    return base::Ok();
  });
  testutil::WriteFile(dir.Path("pics.zip"), RawZip({{"a.jpg", "a"}, {"b.jpg", "b"}}));
  testutil::WriteFile(dir.Path("two.zip"), RawZip({{"c.jpg", "c"}}));
  testutil::WriteFile(dir.Path("x.rar"), "rar");
  testutil::WriteFile(dir.Path("docs/a.txt"), "a");
  testutil::WriteFile(dir.Path("b.txt"), "b");

  OneShotExtract({dir.Path("pics.zip")});
  OneShotExtract({dir.Path("pics.zip"), dir.Path("two.zip"), dir.Path("x.rar")});
  OneShotExtract({dir.Path("x.rar")});
  OneShotExtract({});
  OneShotCompress({dir.Path("docs")});
  OneShotCompress({dir.Path("docs"), dir.Path("b.txt")});
  notify::SetSender(old);

  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(
      posted[0],
      std::pair(std::string("Larkspur 智能解压完成"),
                std::string("「pics.zip」已成功解压至 pics（防炸弹与编码保护已生效）")));
  EXPECT_EQ(posted[1], std::pair(std::string("Larkspur 批量解压完成"),
                                 std::string("已成功解压 2 个压缩包，失败 1 个")));
  EXPECT_EQ(posted[2], std::pair(std::string("Larkspur 解压失败"),
                                 std::string("解压过程中发生错误: 1 个文件解压失败")));
  EXPECT_EQ(posted[3], std::pair(std::string("Larkspur 压缩完成"),
                                 std::string("已生成归档文件: docs.zip")));
  EXPECT_EQ(posted[4].first, "Larkspur 压缩完成");
  EXPECT_THAT(posted[4].second,
              ::testing::MatchesRegex("已生成归档文件: Archive_[0-9_]+\\.zip"));
}

}  // namespace
}  // namespace larkspur::archiver
