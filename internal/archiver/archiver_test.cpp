/*
 * Tests the archiver's extraction and compression end to end, using archives built inside the test
 * or by external tools. RawZip lays out zip bytes field by field so that hostile and foreign
 * layouts can be reproduced exactly. WriteTarGz, WriteArchive and StoredRar do the same for tar,
 * the other archive-library formats and RAR 4. ExtractTest sends the trash to a recorder and
 * plants a sentinel beside the output folder, and every test must leave that sentinel untouched.
 * CompressTest builds source trees, compresses them, reads the results back with the zip library
 * or ReadZipDirectory, and often extracts them again to check the round trip.
 */
#include "internal/archiver/archiver.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// ---- fixtures built in the tests themselves -------------------------------

void Put16(std::string& s, uint16_t v) {
  // Appends v little-endian, low byte first, which is how zip and RAR headers store integers:
  // 0x1234 appends 0x34 and then 0x12.
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  // Writes two 16-bit halves, low half first, so the four bytes come out little-endian overall.
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// One entry of a hand-made zip archive: raw name bytes, flags and attributes
// exactly as given, so that hostile and foreign archives can be reproduced.
struct RawEntry {
  // Written byte for byte into both headers with no encoding applied, so it may hold NUL bytes or
  // bytes that are not UTF-8.
  std::string name;
  std::string content;
  uint16_t flags = 0;
  // The high byte is the host system and the low byte the spec version, here 3 and 20.
  // ChineseWindowsZip passes 0 << 8 | 20 for an MS-DOS host.
  uint16_t made_by = 3 << 8 | 20;  // unix
  // A Unix mode sits in the upper 16 bits of the external attributes. DOS-style entries pass
  // attribute bits such as 0x10 in the low bits instead.
  uint32_t attrs = uint32_t{S_IFREG | 0644} << 16;
  // Deflates the content instead of storing it, and writes method 8 into both headers.
  bool deflate = false;
  // Must be the index of an earlier entry, because RawZip reads offsets[reuse_local_of], which
  // only holds entries already processed. An entry with this set gets no local header and no data
  // of its own.
  int reuse_local_of = -1;  // point the directory at an earlier entry's data
  // Central directory extra fields, as raw bytes.
  std::string extra = "";
  // The uncompressed size the headers declare (a zip64 field when it needs
  // one); the content's size when unset.
  std::optional<uint64_t> declared = std::nullopt;
  // Data already compressed with `method`, used instead of content (whose
  // CRC the headers still carry).
  int method = -1;
  // The compressed bytes written as the entry's data. They are read only when method is 0 or more.
  std::string packed = "";
  // XORed into the CRC after it is computed, so any nonzero value makes the recorded CRC disagree
  // with the content. A value of 1 flips only its lowest bit.
  uint32_t crc_xor = 0;  // spoils the recorded CRC
};

// Lays out a local header and its data for each entry, then the central directory, then the
// end-of-central-directory record, with all offsets 32-bit. Every entry gets a zero time and date.
// The local header has no extra field, so caller extras and any zip64 size appear only in the
// central directory.
std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out, cd;
  // Holds the local header offset of each entry in order, so that a later entry's reuse_local_of
  // can find where an earlier one starts.
  std::vector<uint32_t> offsets;
  for (const RawEntry& e : entries) {
    // The CRC covers the uncompressed content and is taken before any compression or override.
    // Packed data is therefore still checked against the original text.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
    std::string data = e.content;
    uint16_t method = e.deflate ? 8 : 0;
    // When deflate is set, Deflate leaves the compressed content in data, and the headers record
    // data's size as the compressed size.
    if (e.deflate) Deflate(e.content, data, crc);
    // An explicit method overrides both storing and deflate, and its packed bytes become the data.
    // The Zstandard case uses this with method 93.
    if (e.method >= 0) {
      method = static_cast<uint16_t>(e.method);
      data = e.packed;
    }
    crc ^= e.crc_xor;
    // The declared size defaults to the real content size. A lying value keeps the real data but
    // changes what the headers promise.
    const uint64_t usize = e.declared.value_or(e.content.size());
    // At 0xFFFFFFFF or above, the 32-bit field is set to 0xFFFFFFFF and the size moves to a zip64
    // extra field. For 5 GiB, which is 5368709120 or 0x140000000, the field reads 0xFFFFFFFF and
    // the extra carries a low word of 0x40000000 and a high word of 1.
    const bool zip64 = usize >= 0xFFFFFFFF;
    const uint32_t usize32 = zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize);
    std::string extra = e.extra;
    // Zip64 extended information: tag 1, eight data bytes, then the 64-bit uncompressed size, low
    // word first. It is appended after any extra the caller supplied.
    if (zip64) {
      Put16(extra, 1);
      Put16(extra, 8);
      Put32(extra, static_cast<uint32_t>(usize));
      Put32(extra, static_cast<uint32_t>(usize >> 32));
    }
    // The offset is cast to 32 bits, which holds only while the archive stays below 4 GiB.
    uint32_t offset = static_cast<uint32_t>(out.size());
    if (e.reuse_local_of >= 0) {
      offset = offsets[e.reuse_local_of];
    } else {
      // The local header holds the signature, version 2.0, flags, method, zero time and date, CRC,
      // both sizes, the name length and a zero extra length, followed by the name and the data.
      Put32(out, 0x04034b50);
      Put16(out, 20);
      Put16(out, e.flags);
      Put16(out, method);
      Put32(out, 0);
      Put32(out, crc);
      Put32(out, static_cast<uint32_t>(data.size()));
      Put32(out, usize32);
      Put16(out, static_cast<uint16_t>(e.name.size()));
      Put16(out, 0);
      out += e.name;
      out += data;
    }
    // An offset is recorded even for reused entries, so that indices into offsets stay aligned
    // with entries.
    offsets.push_back(offset);
    // The central header mirrors the local one and adds the version made by, the extra field, the
    // external attributes and the offset of the local header.
    Put32(cd, 0x02014b50);
    Put16(cd, e.made_by);
    // 45 is the version needed once zip64 fields are present, and 20 otherwise.
    Put16(cd, zip64 ? 45 : 20);
    Put16(cd, e.flags);
    Put16(cd, method);
    Put32(cd, 0);
    Put32(cd, crc);
    Put32(cd, static_cast<uint32_t>(data.size()));
    Put32(cd, usize32);
    Put16(cd, static_cast<uint16_t>(e.name.size()));
    Put16(cd, static_cast<uint16_t>(extra.size()));
    Put16(cd, 0);  // comment length
    // The disk number start and the internal attributes, both zero, written as a single 32-bit
    // value.
    Put32(cd, 0);  // disk and internal attributes
    Put32(cd, e.attrs);
    Put32(cd, offset);
    cd += e.name;
    cd += extra;
  }
  // The directory begins right after the last local entry's data.
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += cd;
  // The end record holds two zero disk numbers, the entry counts for this disk and in total, the
  // directory size and offset, and an empty comment.
  Put32(out, 0x06054b50);
  Put32(out, 0);
  // Counts are truncated to 16 bits, so 65541 entries record 65541 & 0xFFFF = 5.
  // WrappedEntryCountIsRead depends on this.
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(cd.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

// A file entry with only a name and content.
RawEntry File(std::string name, std::string content) {
  // The other fields keep their defaults: a stored regular file with mode 0644 from a Unix host.
  RawEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  return e;
}

// Runs a shell command in dir under a UTF-8 locale; true when it exits 0.
// The tools it calls (zip, 7zz, bsdtar, GNU tar, python3) are installed by
// scripts/deps.
bool Sh(const std::string& dir, const std::string& cmd) {
  // The directory is wrapped in single quotes and all output is discarded. A failing command
  // therefore shows only as false, and std::system must return exactly 0.
  std::string full = "export LC_ALL=C.UTF-8 LANG=C.UTF-8; cd '" + dir + "' && { " + cmd +
                     " ; } >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

// A tar.gz written by the tar library, with any entry type.
struct TarEntry {
  std::string name;
  // Takes AE_IFREG, AE_IFDIR, AE_IFLNK or AE_IFIFO. WriteTarGz also takes 0 to mean a hard link to
  // the entry named in content.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content;  // file content, or the link target
};

// Writes a restricted pax tar through the gzip filter. If the file cannot be opened, ASSERT_EQ
// fails the test and returns early from this void function. Only regular entries get a size and
// data; links and special files are headers only.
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
    // Type 0 is this helper's own marker for a hard link. The entry is written as a regular file
    // header whose hardlink field names the target in content. It gets no size or data, because
    // those steps run only for AE_IFREG.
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

// An archive written by the archive library in any of its formats and
// compressions; raw writes one entry's data alone (a compressed file).
void WriteArchive(const std::string& path, int (*format)(struct archive*),
                  int (*filter)(struct archive*), const std::vector<TarEntry>& entries) {
  // The format setter and the optional filter are applied before the archive is opened. With the
  // raw format and a filter, the one entry's data becomes a plain compressed file.
  struct archive* a = archive_write_new();
  format(a);
  if (filter != nullptr) filter(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK)
      << archive_error_string(a);
  for (const TarEntry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    archive_entry_set_mtime(en, 1600000000, 0);
    if (e.type == AE_IFREG) archive_entry_set_size(en, la_int64_t(e.content.size()));
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The entry counts of a result add up.
void ExpectCountsAddUp(const ExtractResult& r) {
  // Every entry must fall into exactly one of the four counts. The archive path labels the failure
  // when a loop checks many results.
  EXPECT_EQ(r.Entries,
            r.ExtractedFiles + r.ExtractedFolders + r.FailedEntries + r.SkippedEntries)
      << r.ArchivePath;
}

// Every path below root, relative, folders marked with a trailing "/".
std::vector<std::string> Tree(const std::string& root) {
  // Lists every path below root, relative and sorted, so ElementsAre sees a stable order. The
  // iterator does not descend into links to folders, and it throws if root does not exist.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory follows links, so the is_symlink test keeps a planted link to a folder from
    // being listed as a folder.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns permission and set-ID bits from lstat, so a link reports its own mode. If lstat fails,
// the zeroed struct yields 0.
mode_t Perm(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The names of a zip archive's entries as the library reads them.
std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> names;
  int err = 0;
  // If the zip library cannot open the archive, the result is an empty list rather than a failure.
  // Otherwise names come in central directory order as the library decodes them.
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
    // True when flag bit 11 is clear. A false case whose bytes are not valid UTF-8 is still
    // decoded, as the second marked case shows.
    bool not_utf8;
    std::string want;
  };
  // The cases move from names that must stay as written, through names that must be recognised in
  // a legacy encoding, to bytes no encoding reads plausibly, which must come back unchanged.
  for (const Case& c : std::to_array<Case>({
           {"plain/ascii.txt", true, "plain/ascii.txt"},
           {"中文.txt", false, "中文.txt"},
           // Marked as UTF-8 but not valid UTF-8: decoded anyway.
           {"\xd6\xd0\xce\xc4", false, "中文"},
           // Valid UTF-8 without the flag stays UTF-8 when it reads as a
           // name: Latin letters and everyday signs (whose GB18030 readings
           // are common Chinese: 25掳C 漏, 驴Qu茅?, 卤5%, 陆 price), Greek,
           // Cyrillic, Hebrew, Arabic, Japanese, Chinese, decomposed accents.
           {"25\xc2\xb0\x43 \xc2\xa9.txt", true, "25°C ©.txt"},
           {"\xc2\xbfQu\xc3\xa9?.txt", true, "¿Qué?.txt"},
           {"\xc2\xb1\x35%.txt", true, "±5%.txt"},
           {"\xc2\xbd price.txt", true, "½ price.txt"},
           {"ünïcödé.txt", true, "ünïcödé.txt"},
           {"Ελληνικά.txt", true, "Ελληνικά.txt"},
           {"Привет.txt", true, "Привет.txt"},
           {"שלום.txt", true, "שלום.txt"},
           {"סתר", true, "סתר"},  // 住转专 in GB18030
           {"ملف.txt", true, "ملف.txt"},
           {"نظام", true, "نظام"},  // 賳馗丕賲 in GB18030
           {"テスト.txt", true, "テスト.txt"},
           {"中文目录.txt", true, "中文目录.txt"},
           {"Cafe\xcc\x81.txt", true, "Cafe\xcc\x81.txt"},
           // GB18030 whose UTF-8 reading is no name (U+05B0 U+0384: a Hebrew
           // point after nothing, a lone Greek accent).
           {"\xd6\xd0\xce\xc4.txt", true, "中文.txt"},
           {"\xb2\xe2\xca\xd4", true, "测试"},
           {"\xb2\xe2", true, "测"},
           {"\xb1\xa8\xb8\xe6v2.docx", true, "报告v2.docx"},
           {"\xb5\xda\x33\xd5\xc2.pdf", true, "第3章.pdf"},
           // A GBK trail byte 0x5C is part of the character, not a backslash.
           {"\xb2\xe2\x81\x5c/a.txt", true, "测乗/a.txt"},
           // Shift-JIS, which reads as rare Chinese in GB18030 (僥僗僩, 擔杮岅,
           // 傂傜偑側, 幨恀) and as accented letters in CP437 (éá).
           {"\x83\x65\x83X\x83g.txt", true, "テスト.txt"},
           {"\x93\xfa\x96{\x8c\xea.txt", true, "日本語.txt"},
           {"\x82\xd0\x82\xe7\x82\xaa\x82\xc8", true, "ひらがな"},
           {"\x8e\xca\x90^", true, "写真"},
           {"\x82\xa0", true, "あ"},
           {"\x83\x65\x83Xabc", true, "テスabc"},
           // CP437 from DOS and Windows, which reads as a lone Chinese or
           // Japanese character inside a Latin word elsewhere (乥er, Gr批e).
           {"\x81\x62\x65r.txt", true, "über.txt"},
           {"Gr\x94\xe1\x65.txt", true, "Größe.txt"},
           {"\x8erger", true, "Ärger"},
           {"Caf\x82.txt", true, "Café.txt"},
           {"Ni\xa4o", true, "Niño"},
           // No encoding gives a plausible name (Latin-1 here; GB18030 would
           // invent Gr鲞e): the raw bytes stay.
           {"Gr\xf6\xdf\x65.txt", true, "Gr\xf6\xdf\x65.txt"},
           {"Stra\xdf\x65", true, "Stra\xdf\x65"},
           {"bad\xff", true, "bad\xff"},
           // ... though a byte that is a letter in CP437 makes it that.
           {"bad\x80", true, "badÇ"},
       })) {
    // Quote shows the raw bytes in a failure message, since many of them are not printable.
    EXPECT_EQ(decodeFilename(c.raw, c.not_utf8), c.want) << base::Quote(c.raw);
  }
}

TEST(SanitizeExtractPathTest, Table) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  // Backslashes are ordinary name bytes here, not separators, so the Windows-style climb stays
  // inside /out as a literal name. A leading slash is rerooted under /out. Only a name that climbs
  // above the base after normalising is refused, and so is a name with a NUL byte.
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
    // The base ends in a slash, yet results such as /out/b show no doubled separator.
    auto got = sanitizeExtractPath("/out/", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << base::Quote(c.name);
      // The refusal message is fixed text followed by the raw name, so a caller can report which
      // entry was refused.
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
  // The wrapper name is returned when the entries lack a single top folder, and an empty string
  // when they share one. No entries, or names with no components, need no wrapper. A file named
  // like the folder, as in proj beside proj/a, rules out a single folder. A leading slash does not
  // start another top level.
  for (const Case& c : std::to_array<Case>({
           {{{"a.txt", false}, {"b.txt", false}}, "pack"},
           {{{"proj/", true}, {"proj/a.txt", false}, {"/proj/sub/", true}}, ""},
           {{{"proj/a.txt", false}, {"proj/b/c.txt", false}}, ""},
           {{{"notes.txt", false}}, "pack"},
           {{{"proj", false}, {"proj/a", false}}, "pack"},
           {{{"/", true}, {"", false}}, ""},
           {{}, ""},
           // "./" and empty segments are no folder of their own.
           {{{"./", true}, {"./a.txt", false}, {"./b.txt", false}}, "pack"},
           {{{"./proj/", true}, {".//proj/a.txt", false}}, ""},
           {{{"./notes.txt", false}}, "pack"},
       })) {
    EXPECT_EQ(determineSmartWrapperFolder(c.entries, "pack"), c.want)
        << c.entries.size() << " entries";
  }
  // The folder an unwrapped archive brings along.
  EXPECT_EQ(singleTopFolder({{"proj/", true}, {"proj/a.txt", false}}), "proj");
  // The same folder is found when names start with './' or contain empty segments.
  EXPECT_EQ(singleTopFolder({{"./proj/", true}, {".//proj/a.txt", false}}), "proj");
  // Loose files, a single loose file and an empty list all give no top folder, just where a
  // wrapper is made.
  EXPECT_EQ(singleTopFolder({{"a.txt", false}, {"b.txt", false}}), "");
  EXPECT_EQ(singleTopFolder({{"notes.txt", false}}), "");
  EXPECT_EQ(singleTopFolder({}), "");
}

// ---- extraction ---------------------------------------------------------

class ExtractTest : public ::testing::Test {
 protected:
  // Out() exists before each test, and the sentinel sits in a sibling outside folder that hostile
  // entries and planted links aim at. The trash is replaced by a recorder that returns an empty
  // string, so nothing real moves to the trash.
  void SetUp() override {
    fs::create_directories(Out());
    testutil::WriteFile(Sentinel(), "untouched");
    old_trash_ = trash::SetImplementation([this](const std::string& p) {
      trashed_.push_back(p);
      return std::string();
    });
  }
  // The recorder captures this, so the previous implementation must be restored before the fixture
  // is destroyed. Otherwise a later trash call would write through a dangling pointer.
  void TearDown() override {
    trash::SetImplementation(old_trash_);
    // Nothing may ever appear outside the output folder.
    EXPECT_EQ(testutil::ReadFile(Sentinel()), "untouched");
    // Exactly one entry may exist in outside, so anything new there, file or folder, fails the
    // test.
    EXPECT_THAT(Tree(dir_.Path("outside")), ElementsAre("sentinel.txt"));
  }
  std::string Out() const { return dir_.Path("out"); }
  std::string Sentinel() const { return dir_.Path("outside/sentinel.txt"); }
  // Writes the hand-made archive into the temporary folder and returns its path. The name sets the
  // wrapper name: loose.zip gives loose.
  std::string Zip(const std::string& name, const std::vector<RawEntry>& entries) {
    std::string path = dir_.Path(name);
    testutil::WriteFile(path, RawZip(entries));
    return path;
  }

  testutil::TempDir dir_;
  // Paths handed to the trash, in call order. Tests use it to see which archives counted as fully
  // extracted.
  std::vector<std::string> trashed_;
  // Whatever implementation was installed before SetUp, put back in TearDown.
  trash::Implementation old_trash_;
};

TEST_F(ExtractTest, WrapperDecision) {
  // Braced pairs fill only name and content. Two loose files share no folder, so they go into a
  // new folder named after the archive.
  auto [a, sa] =
      ExtractZip({}, Zip("loose.zip", {{"a.txt", "A"}, {"b.txt", "B"}}), Out(), false);
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  EXPECT_EQ(a.OutputDir, Out() + "/loose");
  EXPECT_EQ(a.ExtractedFiles, 2);
  // A directory entry needs S_IFDIR in its attributes. With every entry under proj, no wrapper is
  // made and OutputDir stays the given folder.
  auto [b, sb] = ExtractZip(
      {},
      Zip("p.zip", {{"proj/", "", 0, 3 << 8 | 20, uint32_t{S_IFDIR | 0755} << 16},
                    {"proj/x", "X"}}),
      Out(), false);
  EXPECT_EQ(b.OutputDir, Out());
  // The folder the extraction produced is the archive's own one.
  EXPECT_EQ(b.TopFolder, Out() + "/proj");
  EXPECT_EQ(a.TopFolder, "");
  // The JSON keeps declaration order and includes topFolder only when it is set. The result for
  // a.zip in BatchProgressFailuresAndTrash has none.
  EXPECT_EQ(nlohmann::ordered_json(b).dump(),
            fmt::format(R"({{"archivePath":"{}","outputDir":"{}","extractedFiles":1,)"
                        R"("entries":2,"extractedFolders":1,"failedEntries":0,)"
                        R"("skippedEntries":0,"topFolder":"{}/proj"}})",
                        dir_.Path("p.zip"), Out(), Out()));
  // An empty output folder means beside the archive. single.zip lives in the temporary folder, so
  // its wrapper appears there and not in Out().
  auto [c, sc] = ExtractZip({}, Zip("single.zip", {{"notes.txt", "N"}}), "", false);
  EXPECT_EQ(c.OutputDir, dir_.Path("single"));
  EXPECT_EQ(c.TopFolder, "");
  // The third extraction went elsewhere, so Out() holds only the first two results.
  EXPECT_THAT(Tree(Out()),
              ElementsAre("loose/", "loose/a.txt", "loose/b.txt", "proj/", "proj/x"));
  EXPECT_EQ(testutil::ReadFile(dir_.Path("single/notes.txt")), "N");
}

TEST_F(ExtractTest, HostileZipStaysInside) {
  // Out()/evil exists before extraction, which forces the wrapper onto the next free name.
  fs::create_directories(Out() + "/evil");
  // Planted before extraction: a link inside the output tree pointing out.
  fs::create_directory_symlink(dir_.Path("outside"), Out() + "/evil/planted");
  // A symbolic link entry from a Unix host: S_IFLNK in the mode and the target as content.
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
  // Trash is requested, but entries are skipped and failed, so the archive must stay. The empty
  // trashed_ at the end checks this.
  auto [r, st] = ExtractZip({}, zip, Out(), true);
  // An entry that cannot be created because another is in the way fails
  // by name; the existing "evil" folder is left alone.
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(r.Error, HasSubstr(R"(entry "shape/inner.txt" could not be created)"));
  EXPECT_THAT(r.Error, HasSubstr(R"(entry "hollow" could not be created)"));
  // With no single top folder the wrapper is named evil, which is taken, so the first free name
  // adds ' (1)'.
  EXPECT_EQ(r.OutputDir, Out() + "/evil (1)");
  // abs.txt, escape/sentinel.txt, planted/sentinel.txt, dup.txt twice,
  // shape, suid.sh
  EXPECT_EQ(r.ExtractedFiles, 7);
  // The count works out as 7 files, plus 1 folder (hollow/), plus 2 failed, plus 4 skipped, which
  // is 14 entries. escape/ and planted/ become real folders made for their files and are not
  // counted as extracted folders.
  EXPECT_EQ(r.Entries, 14);
  EXPECT_EQ(r.ExtractedFolders, 1);
  EXPECT_EQ(r.FailedEntries, 2);
  EXPECT_EQ(r.SkippedEntries, 4);  // two escapes, the link, the NUL name
  EXPECT_THAT(r.Skipped, Contains(HasSubstr("is a symbolic link")));
  EXPECT_THAT(
      Tree(Out() + "/evil (1)"),
      ElementsAre("abs.txt", "dup.txt", "escape/", "escape/sentinel.txt", "hollow/",
                  "planted/", "planted/sentinel.txt", "shape", "suid.sh"));
  // The planted link is still alone in the old folder, so nothing was written through it.
  EXPECT_THAT(Tree(Out() + "/evil"), ElementsAre("planted"));
  // Both duplicates count as extracted files, and the later one wins.
  EXPECT_EQ(testutil::ReadFile(Out() + "/evil (1)/dup.txt"), "second");
  // Set-user-ID, set-group-ID and sticky bits are cleared. The plain permission bits are not
  // checked here.
  EXPECT_EQ(Perm(Out() + "/evil (1)/suid.sh") & 07000, 0u);
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(ExtractTest, PlantedWrapperLinkIsPassedBy) {
  // A link stands where the wrapper folder would go and points at outside. If it were followed,
  // sentinel.txt in the archive would overwrite the sentinel. The link counts as a taken name, so
  // the next free name is used.
  fs::create_directory_symlink(dir_.Path("outside"), Out() + "/loose");
  auto [r, st] =
      ExtractZip({}, Zip("loose.zip", {{"sentinel.txt", "x"}, {"b", "y"}}), Out(), false);
  ASSERT_TRUE(st.ok()) << r.Error;
  EXPECT_EQ(r.OutputDir, Out() + "/loose (1)");
  EXPECT_EQ(r.ExtractedFiles, 2);
  EXPECT_EQ(testutil::ReadFile(Sentinel()), "untouched");
}

TEST_F(ExtractTest, OverlappingEntriesAreRefused) {
  // Two directory entries sharing one local entry: the small archive that
  // expands the same bytes many times over.
  std::string zip =
      Zip("bomb.zip",
          {{"one.txt", "shared data"},
           {"two.txt", "", 0, 3 << 8 | 20, uint32_t{S_IFREG | 0644} << 16, false, 0}});
  // Positional fields fill name, content, flags, made_by, attrs and deflate, then reuse_local_of =
  // 0, which points two.txt at one.txt's local entry.
  auto [r, st] = ExtractZip({}, zip, Out(), false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.Error, std::string(kBombPrefix) + "two.txt");
  // Even one.txt, valid on its own, is not extracted and no wrapper folder remains. The overlap is
  // therefore found before any entry is written.
  EXPECT_EQ(r.ExtractedFiles, 0);
  EXPECT_FALSE(fs::exists(Out() + "/bomb"));
}

TEST_F(ExtractTest, ChineseWindowsZip) {
  // As written by the archiver of a Chinese-language Windows: GB18030 names,
  // flag bit 11 clear, MS-DOS attributes; beside it one entry marked UTF-8.
  const uint16_t fat = 0 << 8 | 20;
  // Attributes are MS-DOS bits: 0x10 for a folder, 0x20 for a file, and 0x21 adds the read-only
  // bit. The GB18030 folder name and the flagged UTF-8 one must decode to the same folder, leaving
  // one top folder.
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
  EXPECT_EQ(r.TopFolder, Out() + "/资料");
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
  // Several entries at the top, so the wrapper is named after the archive with .tar.gz removed.
  EXPECT_EQ(r.OutputDir, Out() + "/photos");
  EXPECT_EQ(r.ExtractedFiles, 5);  // the hard link to a.jpg included
  EXPECT_THAT(Tree(Out() + "/photos"), ElementsAre("a.jpg", "abs.jpg", "hard.jpg", "sub/",
                                                   "sub/b.jpg", "sub/中文.jpg"));
  // The 06755 mode loses its set-ID bits, as in the zip case.
  EXPECT_EQ(Perm(Out() + "/photos/sub/b.jpg") & 07000, 0u);
  // The link, the FIFO and the escape are left out and named: the archive
  // did not come out whole, so it stays.
  EXPECT_EQ(r.SkippedEntries, 3);
  // The count works out as a.jpg, sub/b.jpg, sub/中文.jpg, hard.jpg and abs.jpg for five files, plus
  // the link, the FIFO and ../escape.jpg skipped, plus the sub folder: 9 entries in all.
  EXPECT_EQ(r.Entries, 9);
  EXPECT_EQ(r.ExtractedFolders, 1);
  EXPECT_TRUE(trashed_.empty());

  // photos.tgz unpacks into a new folder beside it; a cut tail fails it.
  std::string bytes = testutil::ReadFile(tgz);
  // Dropping the last 40 bytes removes the gzip trailer, so the stream ends early. photos is taken
  // by now, so the wrapper becomes photos (1), and the partial result is not trashed.
  testutil::WriteFile(dir_.Path("photos.tgz"), bytes.substr(0, bytes.size() - 40));
  auto [t, tst] = ExtractTarGz({}, dir_.Path("photos.tgz"), Out(), true);
  EXPECT_FALSE(tst.ok());
  EXPECT_THAT(t.Error, HasSubstr("cut short"));
  EXPECT_EQ(t.OutputDir, Out() + "/photos (1)");
  EXPECT_TRUE(trashed_.empty());

  // A gzip file that holds no tar archive comes out as the file it holds.
  {
    // gzopen writes a gzip stream whose content is plain text, not a tar.
    gzFile gz = gzopen(dir_.Path("notes.txt.gz").c_str(), "wb");
    gzputs(gz, "just some text, not a tar archive");
    gzclose(gz);
  }
  // A file already named notes.txt in Out() must survive. The decompressed file takes the next
  // free name, with the counter placed before the extension.
  testutil::WriteFile(Out() + "/notes.txt", "mine");
  auto [g, gst] = ExtractTarGz({}, dir_.Path("notes.txt.gz"), Out(), true);
  ASSERT_TRUE(gst.ok()) << g.Error;
  EXPECT_EQ(g.ExtractedFiles, 1);
  EXPECT_EQ(testutil::ReadFile(Out() + "/notes (1).txt"),
            "just some text, not a tar archive");
  EXPECT_EQ(testutil::ReadFile(Out() + "/notes.txt"), "mine");
  // This archive came out whole, so it is the only one trashed in this test.
  EXPECT_THAT(trashed_, ElementsAre(dir_.Path("notes.txt.gz")));

  // These bytes have no gzip header. Extraction fails before any folder is chosen, so OutputDir
  // stays empty.
  testutil::WriteFile(dir_.Path("fake.tgz"), "not gzip at all");
  auto [f, fst] = ExtractTarGz({}, dir_.Path("fake.tgz"), Out(), false);
  EXPECT_FALSE(fst.ok());
  EXPECT_EQ(f.OutputDir, "");
  EXPECT_FALSE(f.Error.empty());
}

TEST_F(ExtractTest, BatchProgressFailuresAndTrash) {
  // There are four inputs: a good zip, a .rar-named file with no RAR content, a good tar.gz, and a
  // zip whose only entry escapes.
  std::string a = Zip("a.zip", {{"a.txt", "A"}});
  std::string b = dir_.Path("b.rar");
  testutil::WriteFile(b, "rar");
  std::string c = dir_.Path("c.tgz");
  WriteTarGz(c, {{"c.txt", AE_IFREG, 0644, "C"}});
  // The upper-case extension is still treated as a zip.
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
  // evil.ZIP counts as succeeded even though its one entry was skipped. It is not trashed, because
  // it gave no file.
  EXPECT_EQ(r.Succeeded, 3);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Results[1].Error, HasSubstr("not of a format Larkspur reads"));
  EXPECT_THAT(
      calls,
      ElementsAre(std::pair(0, std::string("a.zip")), std::pair(25, std::string("b.rar")),
                  std::pair(50, std::string("c.tgz")),
                  std::pair(75, std::string("evil.ZIP")), std::pair(100, std::string())));
  // Only archives that gave at least one file go to the Trash.
  EXPECT_THAT(trashed_, ElementsAre(a, c));
  // There is no topFolder key, because the wrapper was made by the extraction rather than brought
  // by the archive.
  EXPECT_EQ(nlohmann::ordered_json(r.Results[0]).dump(),
            fmt::format(R"({{"archivePath":"{}","outputDir":"{}/a","extractedFiles":1,)"
                        R"("entries":1,"extractedFolders":0,"failedEntries":0,)"
                        R"("skippedEntries":0}})",
                        a, Out()));

  // With three archives the division truncates: 1 × 100 / 3 = 33 and 2 × 100 / 3 = 66.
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
  // The sink sees each event as a name and a JSON payload. Cancelling inside the progress event
  // for archive 2 means the request is already pending when that archive starts.
  EventSink sink = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.push_back(std::string(name) + " " + payload.dump());
    if (name == "archive:extract:progress" && payload["current"] == 2) CancelArchive();
  };
  // Archive 3 never starts, so there are only two results and no 100 percent event. The done event
  // counts the canceled archive as failed.
  BatchExtractResult r = RunBatchExtract(sink, zips, Out(), false);
  ASSERT_EQ(r.Results.size(), 2u);
  // The canceled archive reports the fixed cancellation message and extracts nothing.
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

// ---- archives from other programs --------------------------------------

struct stat Stat(const std::string& path) {
  // Uses lstat, so a link describes itself. A failure is reported against the path, and a zeroed
  // struct is returned.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(ExtractTest, UTF8NamesWithoutTheFlag) {
  // Info-ZIP zip under a UTF-8 locale writes UTF-8 names without flag bit 11.
  const std::string src = dir_.Path("src");
  testutil::WriteFile(src + "/中文目录.txt", "cn");
  testutil::WriteFile(src + "/ünïcödé.txt", "latin");
  // Sh runs under C.UTF-8, so zip stores the names as UTF-8 bytes without setting flag bit 11.
  ASSERT_TRUE(Sh(src, "zip -q ../u.zip 中文目录.txt ünïcödé.txt"));
  auto [r, st] = ExtractZip({}, dir_.Path("u.zip"), Out(), false);
  ASSERT_TRUE(st.ok()) << r.Error;
  EXPECT_THAT(Tree(Out() + "/u"), ElementsAre("ünïcödé.txt", "中文目录.txt"));
  EXPECT_EQ(testutil::ReadFile(Out() + "/u/中文目录.txt"), "cn");

  // The same names without the Unicode Path field zip may add; and that
  // field itself, honoured only while its checksum matches the name.
  auto unicode_path = [](std::string_view raw, std::string_view utf8, uint32_t spoil) {
    std::string f;
    Put16(f, 0x7075);
    Put16(f, static_cast<uint16_t>(5 + utf8.size()));
    f.push_back(1);
    Put32(f, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()),
                                         static_cast<uInt>(raw.size()))) ^
                 spoil);
    f += utf8;
    return f;
  };
  // with_field must be named from its field. stale_field's spoiled CRC makes the reader ignore the
  // field and decode the raw bytes instead, as its entry in the expected tree shows.
  RawEntry with_field = File("\xb2\xe2.txt", "field");
  with_field.extra = unicode_path(with_field.name, "Ünïcode.txt", 0);
  RawEntry stale_field = File("\xca\xd4.txt", "stale");
  stale_field.extra = unicode_path(stale_field.name, "stale.txt", 1);
  // The first two entries repeat the zip-made names with no extra field, so only the guess for
  // unflagged UTF-8 can keep them.
  auto [r2, st2] = ExtractZip(
      {},
      Zip("raw.zip",
          {File("中文目录.txt", "a"), File("ünïcödé.txt", "b"), with_field, stale_field}),
      Out(), false);
  ASSERT_TRUE(st2.ok()) << r2.Error;
  EXPECT_THAT(Tree(Out() + "/raw"),
              ElementsAre("Ünïcode.txt", "ünïcödé.txt", "中文目录.txt", "试.txt"));
}

TEST_F(ExtractTest, FlagBit11OnANameThatIsNotUTF8) {
  RawEntry e = File("\xb2\xe2\xca\xd4.txt", "gb");  // 测试 in GB18030
  // 0x800 is bit 11, which claims UTF-8. These bytes are not valid UTF-8, so the name is decoded
  // as GB18030 rather than kept raw.
  e.flags = 0x800;
  auto [r, st] =
      ExtractZip({}, Zip("flagged.zip", {e, File("b.txt", "b")}), Out(), false);
  ASSERT_TRUE(st.ok()) << r.Error;
  EXPECT_THAT(Tree(Out() + "/flagged"), ElementsAre("b.txt", "测试.txt"));
}

TEST_F(ExtractTest, DotSlashEntriesGetAFolderAndNothingBesideIsOverwritten) {
  const std::string src = dir_.Path("src");
  testutil::WriteFile(src + "/a.txt", "new a");
  testutil::WriteFile(src + "/b.txt", "new b");
  // bsdtar archiving '.' gives names that start with './' and several files at the top, so a
  // wrapper is expected.
  ASSERT_TRUE(Sh(src, "bsdtar --format zip -cf ../x.zip ."));
  testutil::WriteFile(dir_.Path("a.txt"), "old a");  // beside the archive
  // An empty output folder extracts beside the archive, where an unrelated a.txt already sits. The
  // wrapper is what keeps that file from being overwritten.
  auto [r, st] = ExtractZip({}, dir_.Path("x.zip"), "", false);
  ASSERT_TRUE(st.ok()) << r.Error;
  EXPECT_EQ(r.OutputDir, dir_.Path("x"));
  EXPECT_EQ(testutil::ReadFile(dir_.Path("a.txt")), "old a");
  EXPECT_EQ(testutil::ReadFile(dir_.Path("x/a.txt")), "new a");
}

TEST_F(ExtractTest, UserFilesAreNeverOverwritten) {
  // The user's edited folder of the same name as the archive's top folder
  // (and a file linked to one inside it) stay as they are: the archive goes
  // into a new folder.
  testutil::WriteFile(Out() + "/p/doc.txt", "old");
  // A hard link shares the file's data, so writing new content into doc.txt in place would change
  // keep.txt as well.
  fs::create_hard_link(Out() + "/p/doc.txt", Out() + "/keep.txt");
  auto [r, st] = ExtractZip({}, Zip("p.zip", {File("p/doc.txt", "new")}), Out(), false);
  ASSERT_TRUE(st.ok()) << r.Error;
  // p already exists, so the archive's single top folder gets a new name instead of being merged.
  EXPECT_EQ(r.OutputDir, Out() + "/p (1)");
  EXPECT_EQ(testutil::ReadFile(Out() + "/p (1)/doc.txt"), "new");
  EXPECT_EQ(testutil::ReadFile(Out() + "/p/doc.txt"), "old");
  EXPECT_EQ(testutil::ReadFile(Out() + "/keep.txt"), "old");

  // A later duplicate inside the archive replaces the earlier one; a
  // failed entry leaves the earlier content and no temporary file.
  RawEntry bad = File("q/doc.txt", "broken");
  // The second copy fails its CRC check. The first copy must stay, and no temporary file may
  // remain beside it.
  bad.crc_xor = 1;
  auto [b, bst] =
      ExtractZip({}, Zip("bad.zip", {File("q/doc.txt", "good"), bad}), Out(), false);
  EXPECT_FALSE(bst.ok());
  EXPECT_EQ(testutil::ReadFile(Out() + "/q/doc.txt"), "good");
  EXPECT_THAT(Tree(Out() + "/q"), ElementsAre("doc.txt"));
}

TEST_F(ExtractTest, BadChecksumsFailTheirEntries) {
  const std::string src = dir_.Path("src");
  testutil::WriteFile(src + "/good.txt", "good content");
  testutil::WriteFile(src + "/bad.txt", "this content gets damaged");
  // -0 stores without compression, so the damaged text appears verbatim in the archive. One byte
  // of it can be changed while the recorded CRC stays the same.
  ASSERT_TRUE(Sh(src, "zip -q -0 ../crc.zip good.txt bad.txt"));
  std::string bytes = testutil::ReadFile(dir_.Path("crc.zip"));
  size_t at = bytes.find("gets damaged");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'G';
  testutil::WriteFile(dir_.Path("crc.zip"), bytes);
  auto [r, st] = ExtractZip({}, dir_.Path("crc.zip"), Out(), true);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.Error, R"(entry "bad.txt" is damaged (CRC mismatch))");
  // good.txt still comes out; only the damaged entry fails.
  EXPECT_EQ(r.ExtractedFiles, 1);
  EXPECT_THAT(Tree(Out() + "/crc"), ElementsAre("good.txt"));
  EXPECT_THAT(trashed_,
              ElementsAre());  // what could not be extracted stays in the archive

  // A tar.gz whose gzip checksum does not match its data.
  ASSERT_TRUE(Sh(src, "bsdtar -czf ../crc.tar.gz good.txt"));
  bytes = testutil::ReadFile(dir_.Path("crc.tar.gz"));
  // A gzip stream ends with a four-byte CRC-32 and a four-byte length, so size - 8 is the first
  // byte of the CRC.
  bytes[bytes.size() - 8] ^= 0x55;
  testutil::WriteFile(dir_.Path("crc.tar.gz"), bytes);
  auto [t, tst] = ExtractTarGz({}, dir_.Path("crc.tar.gz"), Out(), false);
  EXPECT_FALSE(tst.ok());
  EXPECT_THAT(t.Error, HasSubstr("damaged"));
}

TEST_F(ExtractTest, EveryCommonMethodAndClearRefusals) {
  const std::string src = dir_.Path("src");
  std::string text;
  // A few hundred kilobytes of numbered, repetitive lines, which every method here compresses.
  for (int i = 0; i < 20000; i++) text += std::to_string(i) + " lines of text\n";
  testutil::WriteFile(src + "/a.txt", text);
  struct Case {
    std::string archive;
    std::string command;  // run in src
    std::string error;    // empty: extracted intact
  };
  // A refusal names the entry and the method, so each case appends only the method name.
  const std::string cannot =
      R"(entry "a.txt" uses a compression method Larkspur cannot read )";
  for (const Case& c : std::to_array<Case>({
           {"deflate64.zip", "7zz a -tzip -mm=Deflate64 ../deflate64.zip a.txt", ""},
           {"lzma.zip", "7zz a -tzip -mm=LZMA ../lzma.zip a.txt", ""},
           {"bzip2.zip", "7zz a -tzip -mm=BZip2 ../bzip2.zip a.txt", ""},
           {"xz.zip", "7zz a -tzip -mm=XZ ../xz.zip a.txt", ""},
           {"py-lzma.zip",
            "python3 -c 'import zipfile as z; z.ZipFile(\"../py-lzma.zip\", \"w\", "
            "z.ZIP_LZMA).write(\"a.txt\")'",
            ""},
           {"py-bzip2.zip",
            "python3 -c 'import zipfile as z; z.ZipFile(\"../py-bzip2.zip\", \"w\", "
            "z.ZIP_BZIP2).write(\"a.txt\")'",
            ""},
           {"ppmd.zip", "7zz a -tzip -mm=PPMd ../ppmd.zip a.txt", cannot + "(PPMd)"},
           {"zipcrypto.zip", "zip -q -P secret ../zipcrypto.zip a.txt",
            R"(entry "a.txt" is encrypted)"},
           {"aes.zip", "7zz a -tzip -psecret -mem=AES256 ../aes.zip a.txt",
            R"(entry "a.txt" is encrypted)"},
       })) {
    ASSERT_TRUE(Sh(src, c.command)) << c.command;
    auto [r, st] = ExtractZip({}, dir_.Path(c.archive), Out(), false);
    // ArchiveBaseName drops the extension, so deflate64.zip extracts into a deflate64 folder. The
    // lone a.txt at the top needs that wrapper.
    const std::string got = Out() + "/" + ArchiveBaseName(c.archive) + "/a.txt";
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.archive << ": " << r.Error;
      EXPECT_EQ(r.ExtractedFiles, 1) << c.archive;
      // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing the whole text.
      EXPECT_TRUE(testutil::ReadFile(got) == text) << c.archive;
    } else {
      EXPECT_FALSE(st.ok()) << c.archive;
      EXPECT_EQ(r.Error, c.error) << c.archive;
      EXPECT_EQ(r.ExtractedFiles, 0) << c.archive;
      // A refused entry leaves no file behind.
      EXPECT_FALSE(fs::exists(got)) << c.archive;
    }
  }

  // Zstandard (method 93), which none of these tools writes into a zip.
  RawEntry zstd = File("z.txt", text);
  zstd.method = 93;
  // The buffer is first sized for the worst case, then cut to the length ZSTD_compress returns at
  // level 3.
  zstd.packed.resize(ZSTD_compressBound(text.size()));
  zstd.packed.resize(
      ZSTD_compress(zstd.packed.data(), zstd.packed.size(), text.data(), text.size(), 3));
  auto [z, zst] = ExtractZip({}, Zip("zstd.zip", {zstd}), Out(), false);
  ASSERT_TRUE(zst.ok()) << z.Error;
  EXPECT_TRUE(testutil::ReadFile(Out() + "/zstd/z.txt") == text);
}

TEST_F(ExtractTest, TimesAreRestored) {
  const std::string src = dir_.Path("src");
  testutil::WriteFile(src + "/d/sub/f.txt", "f");
  // The file, its folder and the top folder get distinct times. Creating something in a folder
  // changes the folder's time, so the extractor must set folder times after their contents or
  // these checks fail.
  ASSERT_TRUE(Sh(src,
                 "touch -d '2001-02-03 04:05:06' d/sub/f.txt && "
                 "touch -d '2002-03-04 05:06:07' d/sub && "
                 "touch -d '2003-04-05 06:07:08' d && "
                 "zip -q -r ../t.zip d && bsdtar -czf ../t.tar.gz d"));
  const struct stat file = Stat(src + "/d/sub/f.txt");
  const struct stat sub = Stat(src + "/d/sub");
  const struct stat top = Stat(src + "/d");
  // Each archive extracts into its own folder named after it. d is the single top folder, so
  // OutputDir is that folder itself.
  for (const std::string archive : {"t.zip", "t.tar.gz"}) {
    const std::string out = Out() + "/" + archive;
    auto [r, st] = archive.ends_with(".zip")
                       ? ExtractZip({}, dir_.Path(archive), out, false)
                       : ExtractTarGz({}, dir_.Path(archive), out, false);
    ASSERT_TRUE(st.ok()) << r.Error;
    const std::string root = r.OutputDir + "/d";
    EXPECT_EQ(Stat(root + "/sub/f.txt").st_mtime, file.st_mtime) << archive;
    EXPECT_EQ(Stat(root + "/sub").st_mtime, sub.st_mtime) << archive;
    EXPECT_EQ(Stat(root).st_mtime, top.st_mtime) << archive;
  }
}

TEST_F(ExtractTest, TarHardLinksAndSparseFiles) {
  const std::string src = dir_.Path("src");
  testutil::WriteFile(src + "/d/one.txt", "linked");
  // two.txt is a hard link to one.txt. sparse.bin is 100 MiB of holes with 'middle' at 52428800,
  // which is 50 × 2^20. The second tar renames one to gone in member names and symlink targets,
  // but the upper-case H leaves hard link targets alone, so two.txt links to a name missing from
  // the archive.
  ASSERT_TRUE(
      Sh(src,
         "ln d/one.txt d/two.txt && truncate -s 100M d/sparse.bin && "
         "printf middle | dd of=d/sparse.bin bs=1 seek=52428800 conv=notrunc && "
         "tar --sparse -czf ../s.tar.gz d && "
         "tar -czf ../outside.tar.gz --transform=s,one,gone,rsH d/one.txt d/two.txt"));
  auto [r, st] = ExtractTarGz({}, dir_.Path("s.tar.gz"), Out(), false);
  ASSERT_TRUE(st.ok()) << r.Error;
  // one.txt, two.txt and sparse.bin are the three files, the hard link included.
  EXPECT_EQ(r.ExtractedFiles, 3);
  const std::string d = Out() + "/s/d";
  EXPECT_EQ(Stat(d + "/one.txt").st_ino, Stat(d + "/two.txt").st_ino);
  EXPECT_EQ(testutil::ReadFile(d + "/two.txt"), "linked");
  const struct stat sparse = Stat(d + "/sparse.bin");
  EXPECT_EQ(sparse.st_size, 100 << 20);
  // Less than 1 MiB of allocated 512-byte blocks for a 100 MiB file shows the holes were not
  // written out as zeros.
  EXPECT_LT(sparse.st_blocks * 512, 1 << 20);  // holes stayed holes
  std::string content = testutil::ReadFile(d + "/sparse.bin");
  EXPECT_EQ(content.substr(52428800, 6), "middle");
  EXPECT_EQ(content.find_first_not_of('\0'), 52428800u);

  // A link whose target is not in the archive is left out.
  auto [o, ost] = ExtractTarGz({}, dir_.Path("outside.tar.gz"), Out(), false);
  ASSERT_TRUE(ost.ok()) << o.Error;
  // two.txt is missing because its target, d/one.txt, is not in that archive.
  EXPECT_THAT(Tree(Out() + "/outside"), ElementsAre("d/", "d/gone.txt"));
}

TEST_F(ExtractTest, SelfExtractingArchives) {
  const std::string src = dir_.Path("src");
  testutil::WriteFile(src + "/stub.sh",
                      "#!/bin/sh\necho a stub that runs first\nexit 0\n");
  testutil::WriteFile(src + "/a.txt", "inside");
  // The stub is put in front without adjusting the offsets, as unzip -A would.
  ASSERT_TRUE(Sh(src,
                 "zip -q plain.zip a.txt && cat stub.sh plain.zip > ../sfx.zip && "
                 "zip -q -0 < a.txt > z64.zip && cat stub.sh z64.zip > ../sfx64.zip"));
  // The stub shifts every offset in the archive by its own length, so the reader has to correct
  // the offsets it finds. The second archive comes from zip reading standard input and writing to
  // standard output.
  auto [r, st] = ExtractZip({}, dir_.Path("sfx.zip"), Out(), false);
  ASSERT_TRUE(st.ok()) << r.Error;
  EXPECT_EQ(testutil::ReadFile(Out() + "/sfx/a.txt"), "inside");
  auto [r64, st64] = ExtractZip({}, dir_.Path("sfx64.zip"), Out(), false);
  ASSERT_TRUE(st64.ok()) << r64.Error;
  EXPECT_EQ(testutil::ReadFile(Out() + "/sfx64/-"), "inside");  // zip names stdin "-"
}

TEST_F(ExtractTest, EntriesThatLieAboutTheirSize) {
  // Each declares 1,000 bytes; the first inflates to 3 MiB (its CRC that of
  // the real data), the second is a plain entry, the third declares 5 GiB
  // and holds 1 MiB: an entry above 4 GiB is not refused for its size.
  RawEntry liar = File("liar.bin", std::string(3 << 20, 'x'));
  // With deflate, 3 MiB of one repeated byte shrinks far below its size, so only the declared 1000
  // bytes betray it.
  liar.deflate = true;
  liar.declared = 1000;
  RawEntry huge = File("huge.bin", std::string(1 << 20, 'y'));
  huge.deflate = true;
  huge.declared = uint64_t{5} << 30;
  // The measure callback reports 1 TiB free out of 1 TiB, so free-space checks never interfere
  // here.
  ExtractLimits roomy;
  roomy.measure = [](int, uint64_t& free, uint64_t& total) {
    free = total = uint64_t{1} << 40;
    return true;
  };
  // Errors from several entries are joined with '; ' in archive order. ok.txt and last.txt, which
  // follow the failing entries, are still extracted.
  auto [r, st] = ExtractZipLimited(
      {}, Zip("lies.zip", {liar, File("ok.txt", "ok"), huge, File("last.txt", "last")}),
      Out(), false, roomy);
  EXPECT_FALSE(st.ok());
  // huge.bin holds 1 << 20 = 1048576 bytes and declares 5 << 30 = 5368709120, which travels in the
  // zip64 field because it exceeds 32 bits.
  EXPECT_EQ(
      r.Error,
      R"(entry "liar.bin" holds more data than the 1000 bytes it declares; )"
      R"(entry "huge.bin" is damaged (size mismatch: 1048576 bytes instead of 5368709120))");
  EXPECT_EQ(r.ExtractedFiles, 2);
  EXPECT_THAT(Tree(Out() + "/lies"), ElementsAre("last.txt", "ok.txt"));
}

TEST_F(ExtractTest, FreeSpaceIsKept) {
  // A pretend disk of 1 TiB with 10 MiB free: the reserve is 4 MiB here
  // (1 GiB by default, or 5 % of a small disk). After the first measurement
  // something else fills the disk to 4.5 MiB free.
  int measured = 0;
  ExtractLimits limits;
  limits.reserve_bytes = 4 << 20;
  limits.recheck_bytes = 1 << 20;
  // The first two calls report 10 MiB free, and every later call reports (9 << 20) / 2 = 4718592
  // bytes, which is 4.5 MiB. The messages show a 4.0 MiB reserve on this 1 TiB disk.
  limits.measure = [&](int, uint64_t& free, uint64_t& total) {
    total = uint64_t{1} << 40;
    free = measured++ < 2 ? 10 << 20 : (9 << 20) / 2;
    return true;
  };
  const std::vector<RawEntry> entries = {File("small.txt", "s"),
                                         File("five.bin", std::string(5 << 20, 'f')),
                                         File("after.txt", "a")};
  auto [r, st] = ExtractZipLimited({}, Zip("space.zip", entries), Out(), false, limits);
  EXPECT_FALSE(st.ok());
  // 4.5 MiB free minus the 4.0 MiB reserve leaves 0.5 MiB. after.txt is counted in the trailing
  // note rather than named.
  EXPECT_EQ(r.Error, R"(not enough free space for entry "five.bin": it needs 4.0 MiB, )"
                     "4.5 MiB is free and 4.0 MiB must stay free; and 1 more entries "
                     "failed");
  EXPECT_EQ(r.ExtractedFiles, 1);
  EXPECT_THAT(Tree(Out() + "/space"), ElementsAre("small.txt"));

  // An entry that does not fit from the start; 5 % of a 40 MiB disk is 2 MiB.
  limits.measure = [](int, uint64_t& free, uint64_t& total) {
    total = 40 << 20;
    free = 8 << 20;
    return true;
  };
  // The disk is 40 MiB, so the reserve is 5 %, or 2 MiB. 8 MiB free leaves 6 MiB, short of
  // big.bin's 7 MiB, so nothing is extracted.
  auto [b, bst] = ExtractZipLimited(
      {}, Zip("big.zip", {File("big.bin", std::string(7 << 20, 'b')), File("x", "x")}),
      Out(), false, limits);
  EXPECT_FALSE(bst.ok());
  EXPECT_EQ(b.Error, R"(not enough free space for entry "big.bin": it needs 7.0 MiB, )"
                     "8.0 MiB is free and 2.0 MiB must stay free; and 1 more entries "
                     "failed");
  EXPECT_EQ(b.ExtractedFiles, 0);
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
  // After the callback come an empty output folder and an empty name, then true for one archive
  // per source. An empty output folder puts each archive beside its source.
  BatchCompressResult r = BatchCompress(
      {}, {P("Reports"), P("a.txt"), P("missing")},
      [&](int, int, const std::string&, int pct) { percents.push_back(pct); }, "", "",
      true);
  EXPECT_EQ(r.TotalArchives, 2);
  EXPECT_THAT(r.OutputPaths, ElementsAre(P("Reports.zip"), P("a.txt.zip")));
  // Progress is reported per source, the missing one included: 0, 33 and 66, then the final 100.
  EXPECT_THAT(percents, ElementsAre(0, 33, 66, 100));
  // A folder source keeps its own name as the top folder, with an entry for every folder.
  EXPECT_THAT(
      ZipNames(P("Reports.zip")),
      ElementsAre("Reports/", "Reports/r1.pdf", "Reports/sub/", "Reports/sub/r2.pdf"));
  EXPECT_THAT(ZipNames(P("a.txt.zip")), ElementsAre("a.txt"));
  EXPECT_EQ(r.Failed, 1);
  // The failing source is reported by its base name, followed by the stat error.
  EXPECT_THAT(r.Errors, ElementsAre("missing: stat " + P("missing") +
                                    ": No such file or directory"));
  // A missing source makes no archive.
  EXPECT_FALSE(testutil::Exists(P("missing.zip")));
  // An empty result still serialises every key, with empty arrays.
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
  // No name gives a generated Archive_ name of eight and six digits. A given name gains .zip
  // unless it already ends in it, in any case.
  for (const Case& c : std::to_array<Case>({
           {"", R"(Archive_\d{8}_\d{6}\.zip)"},
           {"Backup", "Backup\\.zip"},
           {"BACKUP.ZIP", "BACKUP\\.ZIP"},
       })) {
    // false means one archive for all sources. With no output folder it goes into the sources'
    // folder and holds their bare names.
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
  // A FIFO and a relative symbolic link sit beside a regular file.
  ASSERT_EQ(::mkfifo(P("src/pipe").c_str(), 0644), 0);
  fs::create_symlink("ok.txt", P("src/link"));
  // A file the system refuses to read, even for the superuser.
  const std::string unreadable = "/proc/self/mem";
  // In lenient combined mode, the unreadable and missing sources are left out with one error each,
  // yet Failed stays 0 and the archive is written. The FIFO produces neither an entry nor an
  // error.
  BatchCompressResult r =
      BatchCompress({}, {P("src"), unreadable, P("gone")}, {}, P("out"), "all", false);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_THAT(ZipNames(P("out/all.zip")), ElementsAre("src/", "src/link", "src/ok.txt"));
  // Everything left out is named.
  EXPECT_THAT(r.Errors,
              UnorderedElementsAre(HasSubstr("/proc/self/mem"), HasSubstr(P("gone"))));

  // A strict failure leaves no cut archive behind.
  base::Status st = CompressItem({}, unreadable, P("out/mem.zip"));
  // CompressItem is strict: one unreadable source fails the call, and the partly written file is
  // removed.
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("read /proc/self/mem"));
  EXPECT_FALSE(testutil::Exists(P("out/mem.zip")));

  std::stop_source stop;
  // A token that is already stopped makes both calls return a canceled error and leave no output.
  stop.request_stop();
  EXPECT_TRUE(
      CompressItem(stop.get_token(), P("src"), P("out/c.zip")).error().canceled());
  EXPECT_TRUE(
      CompressMultiple(stop.get_token(), {P("src")}, P("out/c.zip")).error().canceled());
  EXPECT_FALSE(testutil::Exists(P("out/c.zip")));
}

TEST_F(CompressTest, OutputNamesAreNeverFollowedOrReplaced) {
  testutil::WriteFile(P("proj/a.txt"), "a");
  testutil::WriteFile(P("proj.zip"), "the user's own zip");
  testutil::WriteFile(P("elsewhere/target.txt"), "not an archive");
  testutil::WriteFile(P("data/b.txt"), "b");
  // data.zip is a link to an unrelated file, and shortcut is a link to the proj folder.
  fs::create_symlink(P("elsewhere/target.txt"), P("data.zip"));
  fs::create_directory_symlink(P("proj"), P("shortcut"));
  struct Case {
    std::string source, archive;
    std::vector<std::string> names;
  };
  // The order of cases matters: the second proj case finds proj (1).zip from the first and moves
  // on to proj (2).zip. The link named data.zip counts as taken, so its target is neither followed
  // nor replaced.
  for (const Case& c : std::vector<Case>{
           {"proj", "proj (1).zip", {"proj/", "proj/a.txt"}},
           {"proj", "proj (2).zip", {"proj/", "proj/a.txt"}},
           {"data", "data (1).zip", {"data/", "data/b.txt"}},
           // A link to a folder stands for the folder's contents.
           {"shortcut", "shortcut.zip", {"shortcut/", "shortcut/a.txt"}},
       }) {
    BatchCompressResult r = BatchCompress({}, {P(c.source)}, {}, "", "", true);
    ASSERT_THAT(r.OutputPaths, ElementsAre(P(c.archive))) << c.source;
    EXPECT_THAT(ZipNames(P(c.archive)), ElementsAre(c.names[0], c.names[1]));
  }
  EXPECT_EQ(testutil::ReadFile(P("proj.zip")), "the user's own zip");
  EXPECT_EQ(testutil::ReadFile(P("elsewhere/target.txt")), "not an archive");
}

TEST_F(CompressTest, RoundTripKeepsNamesModesAndContent) {
  // Nine MiB of bytes from a linear congruential generator, keeping the top byte of each state.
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
  testutil::WriteFile(P("资料库/words.txt"), std::string(4000, 'w'));
  testutil::WriteFile(P("资料库/noise.bin"), big.substr(0, 70000));
  testutil::SetMtime(P("资料库/报告.txt"), 1700000000);
  ASSERT_TRUE(CompressItem({}, P("资料库"), P("资料库.zip")).ok());

  int fd = ::open(P("资料库.zip").c_str(), O_RDONLY);
  // ReadZipDirectory reads the central directory from the open descriptor, given the file's size.
  auto dir = ReadZipDirectory(fd, fs::file_size(P("资料库.zip")));
  ::close(fd);
  ASSERT_TRUE(dir.ok());
  // What deflate shrinks is deflated; tiny files and noise are stored.
  std::map<std::string, uint16_t> methods;
  // The std::map orders names by their bytes, which fixes the order that ElementsAre checks.
  for (const ZipDirEntry& e : *dir) {
    EXPECT_NE(e.flags & 0x800, 0) << e.raw_name;  // every name here is beyond ASCII
    methods[e.raw_name] = e.method;
    if (e.method == 0) {
      // Stored entries must record equal compressed and uncompressed sizes.
      EXPECT_EQ(e.compressed_size, e.uncompressed_size) << e.raw_name;
    }
  }
  // words.txt deflates. noise.bin and the small files are stored. big.bin is the same kind of
  // noise but larger, and it is deflated anyway.
  EXPECT_THAT(
      methods,
      ElementsAre(std::pair("资料库/", 0), std::pair("资料库/noise.bin", 0),
                  std::pair("资料库/run.sh", 0), std::pair("资料库/words.txt", 8),
                  std::pair("资料库/子目录/", 0), std::pair("资料库/子目录/big.bin", 8),
                  std::pair("资料库/报告.txt", 0)));

  fs::create_directories(P("x"));
  // The archive has one top folder, so it extracts straight into x.
  auto [r, st] = ExtractZip({}, P("资料库.zip"), P("x"), false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.OutputDir, P("x"));
  EXPECT_EQ(r.ExtractedFiles, 5);
  EXPECT_THAT(Tree(P("x")), ElementsAre("资料库/", "资料库/noise.bin", "资料库/run.sh",
                                        "资料库/words.txt", "资料库/子目录/",
                                        "资料库/子目录/big.bin", "资料库/报告.txt"));
  EXPECT_TRUE(testutil::ReadFile(P("x/资料库/noise.bin")) == big.substr(0, 70000));
  EXPECT_EQ(testutil::ReadFile(P("x/资料库/报告.txt")), "季度报告");
  EXPECT_TRUE(testutil::ReadFile(P("x/资料库/子目录/big.bin")) == big);
  // Mode 0750 survives the round trip exactly.
  EXPECT_EQ(Perm(P("x/资料库/run.sh")), 0750u);

  zip_t* z = zip_open(P("资料库.zip").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(z, nullptr);
  zip_stat_t zs;
  ASSERT_EQ(zip_stat(z, "资料库/报告.txt", 0, &zs), 0);
  EXPECT_EQ(zs.mtime, 1700000000);
  EXPECT_EQ(zip_compression_method_supported(ZIP_CM_DEFLATE, 1), 1);
  zip_close(z);
}

TEST_F(CompressTest, NamesThatAreNotUTF8ComeBackByteForByte) {
  // A Latin-1 folder holding Shift-JIS, GB18030 and ASCII names.
  const std::string folder = "Gr\xf6\xdf\x65";
  const std::string sjis = "\x83\x65\x83X\x83g.txt", gb = "\xb2\xe2\xca\xd4";
  for (const std::string& name : {sjis, gb, std::string("a.txt")}) {
    testutil::WriteFile(P(folder + "/" + name), name);
  }
  // CompressItem writes each name exactly as the file system holds it.
  ASSERT_TRUE(CompressItem({}, P(folder), P("names.zip")).ok());

  // Other tools see the raw bytes, unflagged, and a readable Unicode Path
  // where one exists.
  int fd = ::open(P("names.zip").c_str(), O_RDONLY);
  auto dir = ReadZipDirectory(fd, fs::file_size(P("names.zip")));
  ::close(fd);
  ASSERT_TRUE(dir.ok());
  std::map<std::string, std::string> unicode;
  for (const ZipDirEntry& e : *dir) {
    // None of these names is flagged as UTF-8, since their bytes are not valid UTF-8.
    EXPECT_EQ(e.flags & 0x800, 0) << base::Quote(e.raw_name);
    unicode[e.raw_name] = e.unicode_name;
  }
  // No Unicode Path field is written where the full name has no plausible reading. A readable file
  // name inside the Latin-1 folder is not enough.
  EXPECT_EQ(unicode[folder + "/"], "");
  EXPECT_EQ(unicode[folder + "/" + sjis], "");  // the folder part has no reading
  EXPECT_EQ(unicode[folder + "/a.txt"], "");

  fs::create_directories(P("x"));
  auto [r, st] = ExtractZip({}, P("names.zip"), P("x"), false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.ExtractedFiles, 3);
  EXPECT_THAT(Tree(P("x")), ElementsAre(folder + "/", folder + "/a.txt",
                                        folder + "/" + sjis, folder + "/" + gb));
  EXPECT_EQ(testutil::ReadFile(P("x/" + folder + "/" + sjis)), sjis);

  // A name whose bytes read plausibly also carries that reading.
  testutil::WriteFile(P(sjis), "s");
  // The same Shift-JIS name standing alone at the top does read plausibly, so its entry carries
  // that reading in unicode_name.
  ASSERT_TRUE(CompressItem({}, P(sjis), P("one.zip")).ok());
  fd = ::open(P("one.zip").c_str(), O_RDONLY);
  auto one = ReadZipDirectory(fd, fs::file_size(P("one.zip")));
  ::close(fd);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].raw_name, sjis);
  EXPECT_EQ((*one)[0].unicode_name, "テスト.txt");
  fs::create_directories(P("y"));
  auto [r1, st1] = ExtractZip({}, P("one.zip"), P("y"), false);
  ASSERT_TRUE(st1.ok()) << st1.error().message();
  // A single file gets a wrapper named after one.zip. The file keeps its raw bytes rather than the
  // reading.
  EXPECT_THAT(Tree(P("y")), ElementsAre("one/", "one/" + sjis));
}

using testutil::InChildWithTmpfs;
using testutil::kNoMount;

std::string Noise(size_t n) {
  // n pseudo-random bytes from a fixed seed, identical on every run.
  std::string s(n, '\0');
  uint32_t x = 7;
  for (char& ch : s) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

// Compressing onto a full drive fails with the reason and leaves no cut
// archive behind, whether the entry was deflated ahead or while written, in
// one archive per item or all in one.
TEST_F(CompressTest, FullDiskRemovesThePartialArchiveAndSaysSo) {
  testutil::WriteFile(P("ahead/big.bin"), Noise(3 << 20));
  testutil::WriteFile(P("streamed/big.bin"), Noise(9 << 20));  // above the streaming size
  testutil::WriteFile(P("small.txt"), "small");
  struct Case {
    std::vector<std::string> sources;
    bool separate;
  };
  const auto cases = std::to_array<Case>({
      {{P("ahead")}, true},
      {{P("streamed")}, true},
      {{P("ahead"), P("small.txt")}, false},
      {{P("small.txt"), P("streamed")}, false},
  });
  testutil::TempDir drive;
  // The lambda runs in a child process with a 1 MiB tmpfs mounted on drive, and its return value
  // becomes the child's exit code. Every case writes more than 1 MiB.
  const int code = InChildWithTmpfs(drive.path(), "size=1m", [&]() -> int {
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      BatchCompressResult r =
          BatchCompress({}, c.sources, nullptr, drive.path(), "", c.separate);
      // Each case has its own block of codes: case i fails with 10 + 10·i, plus 1 for a wrong
      // message and 2 for leftovers. For example, case 2 leaving a file behind returns 32.
      const int bad = 10 + static_cast<int>(i) * 10;
      if (r.Failed != 1 || !r.OutputPaths.empty() || r.Errors.size() != 1) return bad;
      if (r.Errors[0].find("no space left to write " + drive.path()) ==
          std::string::npos) {
        std::fprintf(stderr, "case %zu: %s\n", i, r.Errors[0].c_str());
        return bad + 1;
      }
      std::error_code ec;
      // The drive must be empty after each case, which also leaves the whole 1 MiB for the next
      // case.
      if (!fs::is_empty(drive.path(), ec)) return bad + 2;
    }
    return 0;
  });
  // kNoMount means the child could not mount, so the test is skipped rather than failed.
  if (code == kNoMount) {
    GTEST_SKIP() << "cannot mount a small file system here (no user or mount namespace)";
  }
  EXPECT_EQ(code, 0);
}

TEST_F(CompressTest, CancelThroughTheSlot) {
  testutil::WriteFile(P("a/1.txt"), "1");
  testutil::WriteFile(P("b/2.txt"), "2");
  std::vector<std::string> events;
  EventSink sink = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.push_back(std::string(name) + " " + payload.dump());
    // Cancelling during the progress event for source 2 makes b fail with the canceled error,
    // while a's archive stands.
    if (payload.contains("current") && payload["current"] == 2) CancelArchive();
  };
  BatchCompressResult r = RunBatchCompress(sink, {P("a"), P("b")}, P("out"), "", true);
  EXPECT_EQ(r.TotalArchives, 1);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Errors, ElementsAre("b: context canceled"));
  // After the cancel, a final progress event reports 1 of 1 at 100 percent, and the done event
  // counts one archive and one failure.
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

TEST(OneShotTest, NotificationsInTheSystemLanguage) {
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. The pointer itself is only tested for null afterwards.
  const char* old_env = std::getenv("LC_ALL");
  const std::string saved = old_env != nullptr ? old_env : "";
  struct Case {
    std::string locale;
    std::vector<std::pair<std::string, std::string>> want;  // the last body a pattern
  };
  // Five notifications per locale: pics.zip alone, the batch of three, x.rar alone, docs alone,
  // and docs with b.txt. Extracting nothing posts none.
  const std::vector<Case> kCases = {
      {"zh_CN.UTF-8",
       {{"Larkspur 智能解压完成", "「pics.zip」已成功解压至 pics（防炸弹与编码保护已生效）"},
        {"Larkspur 批量解压完成", "已成功解压 2 个压缩包，失败 1 个"},
        {"Larkspur 解压失败", "解压过程中发生错误: 1 个文件解压失败"},
        {"Larkspur 压缩完成", "已生成归档文件: docs.zip"},
        {"Larkspur 压缩完成", "已生成归档文件: Archive_[0-9_]+\\.zip"}}},
      {"C.UTF-8",
       {{"Larkspur extracted the archive",
         "“pics.zip” was extracted to pics (protected against archive bombs and garbled "
         "names)"},
        {"Larkspur extracted the archives", "2 archives extracted, 1 failed"},
        {"Larkspur could not extract", "1 archive could not be extracted"},
        {"Larkspur compressed the files", "Created docs.zip"},
        {"Larkspur compressed the files", "Created Archive_[0-9_]+\\.zip"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.locale);
    ::setenv("LC_ALL", c.locale.c_str(), 1);
    testutil::TempDir dir;
    std::vector<std::pair<std::string, std::string>> posted;
    // The sender captures posted by reference. It is restored before the asserts, so an early
    // return from a failed assert leaves no sender pointing at a dead vector.
    auto old = notify::SetSender([&](const std::string& t, const std::string& b) {
      posted.emplace_back(t, b);
      return base::Ok();
    });
    // Braced {name, content} pairs become RawEntry values with default fields.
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

    ASSERT_EQ(posted.size(), c.want.size());
    // The last body holds a generated archive name, so it is matched as a pattern rather than
    // compared.
    for (size_t i = 0; i + 1 < c.want.size(); i++) EXPECT_EQ(posted[i], c.want[i]) << i;
    EXPECT_EQ(posted.back().first, c.want.back().first);
    EXPECT_THAT(posted.back().second, ::testing::MatchesRegex(c.want.back().second));
  }
  if (old_env != nullptr) {
    ::setenv("LC_ALL", saved.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

TEST_F(ExtractTest, FormatsThroughTheArchiveLibrary) {
  // d has mode 0700 and g.txt 0600, so the restored modes differ from the usual defaults.
  const std::vector<TarEntry> tree = {{"d", AE_IFDIR, 0700, ""},
                                      {"d/f.txt", AE_IFREG, 0644, "F"},
                                      {"g.txt", AE_IFREG, 0600, "G"}};
  struct Case {
    std::string name;
    int (*format)(struct archive*);
    int (*filter)(struct archive*);
  };
  const Case cases[] = {
      {"a.tar", archive_write_set_format_pax_restricted, nullptr},
      {"b.tar.bz2", archive_write_set_format_pax_restricted,
       archive_write_add_filter_bzip2},
      {"c.tbz2", archive_write_set_format_gnutar, archive_write_add_filter_bzip2},
      {"d.tar.xz", archive_write_set_format_pax_restricted, archive_write_add_filter_xz},
      {"e.txz", archive_write_set_format_ustar, archive_write_add_filter_xz},
      {"f.tar.zst", archive_write_set_format_pax_restricted,
       archive_write_add_filter_zstd},
      {"g.tgz", archive_write_set_format_gnutar, archive_write_add_filter_gzip},
      {"h.7z", archive_write_set_format_7zip, nullptr},
  };
  for (const Case& c : cases) {
    WriteArchive(dir_.Path(c.name), c.format, c.filter, tree);
    // Trash is requested, so every archive that extracts whole must reach the trash; all eight are
    // checked after the loop.
    BatchExtractResult b = BatchExtract({}, {dir_.Path(c.name)}, Out(), true);
    ASSERT_EQ(b.Results.size(), 1u);
    const ExtractResult& r = b.Results[0];
    EXPECT_EQ(b.Succeeded, 1) << c.name << ": " << r.Error;
    // Two top-level entries force a wrapper named after the archive. Each name is one letter
    // before its first dot, so b.tar.bz2 gives b.
    const std::string dest = Out() + "/" + c.name.substr(0, 1);
    EXPECT_EQ(r.OutputDir, dest) << c.name;
    EXPECT_EQ(r.ExtractedFiles, 2) << c.name;
    ExpectCountsAddUp(r);
    EXPECT_EQ(testutil::ReadFile(dest + "/d/f.txt"), "F") << c.name;
    // The folder's own mode (the 7z writer records none).
    if (c.name != "h.7z") {
      EXPECT_EQ(Perm(dest + "/d"), 0700u) << c.name;
    }
    EXPECT_EQ(Perm(dest + "/g.txt"), 0600u) << c.name;
  }
  EXPECT_EQ(trashed_.size(), std::size(cases));

  // Single compressed files come out beside the archive, under their name.
  const Case files[] = {
      {"n1.txt.gz", archive_write_set_format_raw, archive_write_add_filter_gzip},
      {"n2.txt.bz2", archive_write_set_format_raw, archive_write_add_filter_bzip2},
      {"n3.txt.xz", archive_write_set_format_raw, archive_write_add_filter_xz},
      {"n4.txt.zst", archive_write_set_format_raw, archive_write_add_filter_zstd},
  };
  for (const Case& c : files) {
    WriteArchive(dir_.Path(c.name), c.format, c.filter,
                 {{"data", AE_IFREG, 0644, "text"}});
    BatchExtractResult b = BatchExtract({}, {dir_.Path(c.name)}, Out(), false);
    EXPECT_EQ(b.Succeeded, 1) << c.name << ": " << b.Results[0].Error;
    // The file keeps the archive's name minus its last extension: n1.txt.gz gives n1.txt.
    const std::string plain = c.name.substr(0, c.name.rfind('.'));
    EXPECT_EQ(testutil::ReadFile(Out() + "/" + plain), "text") << c.name;
  }
}

// A RAR 4 archive of stored (uncompressed) entries, laid out by hand: no tool
// at hand writes rar. Each entry is {name, content}; a name ending in "/" is
// a folder. Unix host, so the attributes are the mode.
std::string StoredRar(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Builds one block whose size counts seven header bytes (two CRC, one type, two flags, two size)
  // plus the body. The archive header's 6-byte body therefore declares 13. The CRC is the low 16
  // bits of CRC-32 over everything after the CRC field.
  auto block = [](uint8_t type, uint16_t flags, const std::string& body) {
    std::string h;
    h.push_back(static_cast<char>(type));
    Put16(h, flags);
    Put16(h, static_cast<uint16_t>(7 + body.size()));
    h += body;
    const auto crc = static_cast<uint16_t>(
        crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())));
    std::string out;
    Put16(out, crc);
    return out + h;
  };
  // The marker bytes come first, then an archive header of six zero bytes.
  std::string rar = "Rar!\x1a\x07";
  rar.push_back('\0');
  rar += block(0x73, 0, std::string(6, '\0'));  // archive header
  for (const auto& [raw, content] : entries) {
    const bool dir = raw.ends_with('/');
    // A folder is written without its trailing slash; its flags set it apart.
    const std::string name = dir ? raw.substr(0, raw.size() - 1) : raw;
    std::string body;
    // Stored entries have equal packed and unpacked sizes.
    Put32(body, static_cast<uint32_t>(content.size()));  // packed
    Put32(body, static_cast<uint32_t>(content.size()));  // unpacked
    body.push_back(3);                                   // unix
    Put32(body,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                      static_cast<uInt>(content.size()))));
    Put32(body, (46u << 25) | (1u << 21) | (1u << 16));  // 2026-01-01 00:00
    body.push_back(29);                                  // version to unpack
    body.push_back(0x30);                                // stored
    Put16(body, static_cast<uint16_t>(name.size()));
    // Host 3 makes the attribute field a Unix mode: 0750 for folders and 0640 for files, which the
    // test reads back.
    Put32(body, dir ? uint32_t{S_IFDIR | 0750} : uint32_t{S_IFREG | 0640});
    body += name;
    // Each file header is followed directly by the stored content.
    rar += block(0x74, dir ? 0x80E0 : 0x8000, body) + content;
  }
  // A closing block ends the archive.
  return rar + block(0x7B, 0x4000, "");
}

TEST_F(ExtractTest, StoredRarThroughTheArchiveLibrary) {
  testutil::WriteFile(
      dir_.Path("notes.rar"),
      StoredRar({{"notes/", ""}, {"notes/a.txt", "alpha"}, {"notes/b.txt", "beta"}}));
  BatchExtractResult b = BatchExtract({}, {dir_.Path("notes.rar")}, Out(), false);
  ASSERT_EQ(b.Results.size(), 1u);
  const ExtractResult& r = b.Results[0];
  EXPECT_EQ(b.Succeeded, 1) << r.Error;
  EXPECT_EQ(r.ExtractedFiles, 2);
  ExpectCountsAddUp(r);
  // Read as a stream, the archive goes into a folder of its own name.
  EXPECT_EQ(r.OutputDir, Out() + "/notes");
  // The wrapper holds notes/ again, so here the archive's single top folder does not remove the
  // need for a wrapper.
  EXPECT_THAT(Tree(r.OutputDir), ElementsAre("notes/", "notes/a.txt", "notes/b.txt"));
  EXPECT_EQ(testutil::ReadFile(r.OutputDir + "/notes/a.txt"), "alpha");
  EXPECT_EQ(testutil::ReadFile(r.OutputDir + "/notes/b.txt"), "beta");
  EXPECT_EQ(Perm(r.OutputDir + "/notes/a.txt"), 0640u);
  EXPECT_EQ(Perm(r.OutputDir + "/notes"), 0750u);
}

TEST_F(ExtractTest, UnsupportedFormatsAreNamedInTheUsersLanguage) {
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    std::string locale, file, error;
  };
  // The message follows LC_ALL: English for both English locales and for C.UTF-8, Chinese for
  // zh_CN. A name with no extension is described as such rather than showing an empty suffix.
  for (const Case& c : std::vector<Case>{
           {"en_US.UTF-8", "x.arj", "Larkspur cannot extract this archive format: .arj"},
           {"en_GB.UTF-8", "setup.cab",
            "Larkspur cannot extract this archive format: .cab"},
           {"zh_CN.UTF-8", "x.arj", "暂不支持的归档格式: .arj"},
           {"C.UTF-8", "noext",
            "Larkspur cannot extract this archive format: (no extension)"},
       }) {
    ::setenv("LC_ALL", c.locale.c_str(), 1);
    testutil::WriteFile(dir_.Path(c.file), "data");
    BatchExtractResult b = BatchExtract({}, {dir_.Path(c.file)}, Out(), false);
    EXPECT_EQ(b.Failed, 1);
    EXPECT_EQ(b.Results[0].Error, c.error);
  }
  if (old != nullptr) {
    ::setenv("LC_ALL", saved.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

TEST_F(ExtractTest, DamagedTarStreamsFailAndKeepNoCorruptFile) {
  // A tar of many small files with known contents, gzipped by hand so that
  // its bytes can be damaged at will.
  std::vector<TarEntry> entries;
  // 300 files whose lengths vary with i * 7 % 900, so headers and data land at many different
  // block offsets.
  for (int i = 0; i < 300; i++) {
    entries.push_back(
        {fmt::format("f{:03}.txt", i), AE_IFREG, 0644,
         fmt::format("content of file {} ", i) + std::string(i * 7 % 900, 'x')});
  }
  WriteArchive(dir_.Path("plain.tar"), archive_write_set_format_ustar, nullptr, entries);
  const std::string tar = testutil::ReadFile(dir_.Path("plain.tar"));
  // 16 + MAX_WBITS asks zlib for a gzip wrapper. The extra 64 bytes leave room for its header and
  // trailer beyond compressBound.
  auto gzip = [](const std::string& data) {
    std::string out(compressBound(uLong(data.size())) + 64, '\0');
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  const std::string whole = gzip(tar);
  std::string bad_header = tar;
  // Offset 148 of a tar header is its checksum field. The second header follows the first header
  // and the first file's data rounded up to 512. entries[0] holds 18 bytes, so the offset is 512 +
  // 512 + 148 = 1172.
  bad_header[512 + 512 * ((entries[0].content.size() + 511) / 512) + 148] ^= 0x55;
  std::string first_header = tar;
  first_header[148] ^= 0x55;
  std::string flipped = whole;
  // Flipping one byte in the middle of the compressed stream damages its deflate data.
  flipped[flipped.size() / 2] ^= 0xFF;
  struct Case {
    std::string name, bytes, error;
  };
  // Each case is matched by a fragment of its message: a stream cut in the middle, one cut early
  // at 1589 bytes, a bad checksum on the second header, a bad checksum on the first, and a flipped
  // compressed byte.
  for (const Case& c : std::vector<Case>{
           {"cut.tar.gz", whole.substr(0, whole.size() / 3), "is damaged"},
           {"cut-early.tar.gz", whole.substr(0, 1589), "cut short"},
           {"header.tar.gz", gzip(bad_header), "lost"},
           {"first.tar.gz", gzip(first_header), "damaged"},
           {"flipped.tar.gz", flipped, "damaged"},
       }) {
    testutil::WriteFile(dir_.Path(c.name), c.bytes);
    BatchExtractResult b = BatchExtract({}, {dir_.Path(c.name)}, Out(), true);
    const ExtractResult& r = b.Results[0];
    EXPECT_EQ(b.Failed, 1) << c.name;
    EXPECT_THAT(r.Error, HasSubstr(c.error)) << c.name;
    EXPECT_LT(r.ExtractedFiles, 300) << c.name;
    ExpectCountsAddUp(r);
    // Whatever came out is whole.
    int found = 0;
    // Every file present must hold its full content, and their number must equal ExtractedFiles. A
    // partly written file can therefore neither remain nor be counted.
    for (const TarEntry& e : entries) {
      const std::string path = r.OutputDir + "/" + e.name;
      if (!fs::exists(path)) continue;
      found++;
      EXPECT_EQ(testutil::ReadFile(path), e.content) << c.name << " " << e.name;
    }
    EXPECT_EQ(found, r.ExtractedFiles) << c.name;
    // Nothing out, no folder left behind.
    const std::string stem = c.name.substr(0, c.name.find('.'));
    // The stem runs up to the first dot, so cut-early.tar.gz gives cut-early.
    if (r.ExtractedFiles == 0) {
      EXPECT_FALSE(fs::exists(Out() + "/" + stem)) << c.name;
    }
  }
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(ExtractTest, LongNamesAreShortenedAndReported) {
  // 268 + 4 = 272 bytes, above the 255-byte limit Linux file systems place on a single name.
  const std::string long_stem(268, 'n');  // 272 bytes with ".txt"
  std::string utf8_stem;
  for (int i = 0; i < 90; i++) utf8_stem += "名";  // 270 bytes
  auto [r, st] =
      ExtractZip({},
                 Zip("long.zip", {File(long_stem + ".txt", "A"),
                                  File(utf8_stem + ".pdf", "B"), File("short.txt", "C")}),
                 Out(), true);
  ASSERT_TRUE(st.ok()) << r.Error;
  EXPECT_EQ(r.ExtractedFiles, 3);
  ExpectCountsAddUp(r);
  // Only the two shortened names are reported as renamed.
  EXPECT_EQ(r.Renamed.size(), 2u);
  // The stem is cut to 251 bytes, so that with .txt the name is exactly 255.
  EXPECT_EQ(testutil::ReadFile(Out() + "/long/" + std::string(251, 'n') + ".txt"), "A");
  std::string cut;
  // 84 characters would take 252 + 4 = 256 bytes with .pdf, so 83 characters (249 bytes) is the
  // most that fits.
  for (int i = 0; i < 83; i++) cut += "名";  // 249 bytes: whole characters only
  EXPECT_EQ(testutil::ReadFile(Out() + "/long/" + cut + ".pdf"), "B");
  // The archive came out whole despite the renames, so it is trashed.
  EXPECT_THAT(trashed_, ElementsAre(dir_.Path("long.zip")));

  // Two long names that differ only past the cut: neither replaces the other.
  auto [twins, twins_st] = ExtractZip(
      {}, Zip("twins.zip", {File(long_stem + "-a.txt", "first"), File(long_stem + "-b.txt", "second")}),
      Out(), false);
  ASSERT_TRUE(twins_st.ok()) << twins.Error;
  EXPECT_EQ(twins.ExtractedFiles, 2);
  EXPECT_EQ(testutil::ReadFile(Out() + "/twins/" + std::string(251, 'n') + ".txt"), "first");
  // Both names cut to the same 255 bytes. The second takes ' (1)', and its stem shrinks to 247
  // bytes so that 247 + 4 + 4 = 255.
  EXPECT_EQ(testutil::ReadFile(Out() + "/twins/" + std::string(247, 'n') + " (1).txt"),
            "second");
}

TEST(ZipDirectoryTest, WrappedEntryCountIsRead) {
  // More than 65,535 entries and no zip64 record: the 16-bit count wraps.
  testutil::TempDir dir;
  std::vector<RawEntry> entries;
  // 65541 empty entries with decimal names. The end record's 16-bit counts hold only 5, so the
  // reader must find every entry without trusting that count.
  for (int i = 0; i < 65536 + 5; i++) entries.push_back(File(fmt::format("{}", i), ""));
  const std::string path = dir.Path("many.zip");
  testutil::WriteFile(path, RawZip(entries));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::Result<std::vector<ZipDirEntry>> read =
      ReadZipDirectory(fd, uint64_t(fs::file_size(path)));
  ::close(fd);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), entries.size());
  // The last name, 65540, shows the read reached the very end.
  EXPECT_EQ(read->back().raw_name, "65540");
}

TEST(OneShotTest, ExitCodesAndNothingWrittenForMissingInput) {
  testutil::TempDir dir;
  // Notifications are discarded, so only exit codes are checked.
  auto old = notify::SetSender(
      [](const std::string&, const std::string&) { return base::Ok(); });
  testutil::WriteFile(dir.Path("good.zip"), RawZip({{"a.jpg", "a"}}));
  // Starts with the local header signature but holds nothing valid after it.
  testutil::WriteFile(dir.Path("broken.zip"), "PK\x03\x04 not really");
  testutil::WriteFile(dir.Path("src/a.txt"), "a");
  struct Case {
    std::vector<std::string> extract, compress;
    int code;
  };
  // The exit code is 1 whenever any input fails, even when another input succeeds.
  for (const Case& c : std::vector<Case>{
           {{dir.Path("good.zip")}, {}, 0},
           {{dir.Path("broken.zip")}, {}, 1},
           {{dir.Path("missing.zip")}, {}, 1},
           {{dir.Path("good.zip"), dir.Path("missing.zip")}, {}, 1},
           {{}, {dir.Path("src")}, 0},
           {{}, {dir.Path("missing-dir")}, 1},
       }) {
    const int code =
        c.extract.empty() ? OneShotCompress(c.compress) : OneShotExtract(c.extract);
    EXPECT_EQ(code, c.code) << (c.extract.empty() ? c.compress[0] : c.extract[0]);
  }
  notify::SetSender(old);
  // Failed or missing inputs must leave no folder or archive named after them.
  EXPECT_FALSE(fs::exists(dir.Path("missing")));
  EXPECT_FALSE(fs::exists(dir.Path("missing-dir.zip")));
  EXPECT_FALSE(fs::exists(dir.Path("broken")));
}

TEST_F(ExtractTest, TimesAfter2038) {
  struct Case {
    uint16_t tag;
    uint32_t time;
  };
  int n = 0;
  // 0x80000064 is 2^31 + 100 = 2147483748, just past the largest signed 32-bit time; 4000000000
  // lies further past it. Both fit only when the field is read as unsigned.
  for (const Case& c : std::vector<Case>{{0x5455, 0x80000064u},     // 2038-01-19 + 100 s
                                         {0x5455, 4000000000u},     // 2096
                                         {0x5855, 0x80000064u}}) {  // old Info-ZIP field
    RawEntry e = File("t.txt", "t");
    Put16(e.extra, c.tag);
    // Tag 0x5455 carries a flags byte, where 1 means a modification time follows, and then that
    // time, five bytes in all. Tag 0x5855 carries an access time and then a modification time,
    // eight bytes, both given the same value here.
    if (c.tag == 0x5455) {
      Put16(e.extra, 5);
      e.extra.push_back(1);
    } else {
      Put16(e.extra, 8);
      Put32(e.extra, c.time);  // access time
    }
    Put32(e.extra, c.time);
    const std::string name = fmt::format("t{}.zip", n++);
    auto [r, st] = ExtractZip({}, Zip(name, {e}), Out(), false);
    ASSERT_TRUE(st.ok()) << r.Error;
    struct stat out {};
    ASSERT_EQ(::stat((r.OutputDir + "/t.txt").c_str(), &out), 0);
    // The file's time must equal the field read as unsigned; a signed reading would give a time
    // before the epoch.
    EXPECT_EQ(out.st_mtime, time_t{c.time}) << name;
  }
}

}  // namespace
}  // namespace larkspur::archiver
