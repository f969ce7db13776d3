#include "internal/engine/dedup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/engine/content.h"
#include "internal/engine/stem.h"
#include "internal/testutil/testutil.h"

namespace larkspur::engine {
namespace {

using Lines = std::vector<std::string>;

base::TimePoint At(long seconds) {
  return base::TimePoint(std::chrono::seconds(seconds));
}

domain::FileEntry Entry(std::string rel, int64_t size,
                        std::optional<base::TimePoint> mtime) {
  domain::FileEntry f;
  f.ID = rel + "#id";
  f.Name = std::string(lastElement(rel));
  f.RelativePath = std::move(rel);
  f.Size = size;
  f.ModifiedAt = mtime;
  return f;
}

// A source root with files written into it and the scan entries for them.
class Tree {
 public:
  domain::FileEntry& Add(const std::string& rel, std::string_view content,
                         long mtime = 1000) {
    testutil::WriteFile(dir_.Path(rel), content);
    files_.push_back(Entry(rel, static_cast<int64_t>(content.size()), At(mtime)));
    return files_.back();
  }
  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  std::vector<domain::FileEntry>& files() { return files_; }

 private:
  testutil::TempDir dir_;
  std::vector<domain::FileEntry> files_;
};

// "keep > extra, extra (reason)" per group.
Lines Groups(const DuplicateReport& r) {
  Lines out;
  for (const DedupGroup& g : r.Groups) {
    std::string line = g.Keep.RelativePath + " >";
    for (const domain::FileEntry& e : g.Extras) line += " " + e.RelativePath;
    out.push_back(line + " (" + g.Reason + ")");
  }
  return out;
}

Lines Suspects(const DuplicateReport& r) {
  Lines out;
  for (const auto& c : r.Suspects) {
    std::string line;
    for (const domain::FileEntry& f : c)
      line += (line.empty() ? "" : " ") + f.RelativePath;
    out.push_back(line);
  }
  return out;
}

TEST(DedupTest, CleanNameKey) {
  struct Case {
    const char* name;
    const char* key;
  };
  for (const Case& c : std::to_array<Case>({
           {"Report.pdf", "report.pdf"},
           {"report.PDF", "report.pdf"},
           {"Report copy.pdf", "report.pdf"},
           {"Report copy 2.pdf", "report.pdf"},
           {"Report - Copy.pdf", "report.pdf"},
           {"Report (3).pdf", "report.pdf"},
           {"Copy of Report.pdf", "report.pdf"},
           {"副本 Report.pdf", "report.pdf"},
           {"Report 的副本.pdf", "report.pdf"},
           {"Report_copy.pdf", "report.pdf"},
           {"Report copy (1).pdf", "report.pdf"},
           {"Report (copy).pdf", "report.pdf"},
           {"Report (Copy 2).pdf", "report.pdf"},
           {"Report (another copy).pdf", "report.pdf"},
           {"Report (3rd copy).pdf", "report.pdf"},
           {"Report (copyedit).pdf", "report (copyedit).pdf"},
           {"Report 副本.pdf", "report.pdf"},
           {"副本-Report.pdf", "report.pdf"},
           {"Report -_ .pdf", "report.pdf"},
           {"Report(3).pdf", "report(3).pdf"},  // no white space before the number
           {"copyright.txt", "copyright.txt"},
           // The number pattern wants white space in front, so a bare number
           // stays; with the space nothing of the base is left.
           {"(1).txt", "(1).txt"},
           {" (1).txt", ""},
           {".bashrc", ""},
           {"copy", "copy"},
           {"archive.tar.gz", "archive.tar.gz"},
           {"\xff copy.TXT", "\xef\xbf\xbd.txt"},  // invalid bytes survive as U+FFFD
       })) {
    EXPECT_EQ(cleanNameKey(c.name), c.key) << c.name;
  }
}

TEST(DedupTest, NameDirt) {
  EXPECT_EQ(nameDirt("Report.pdf"), 0);
  EXPECT_EQ(nameDirt("REPORT.PDF"), 0);
  EXPECT_EQ(nameDirt("Report copy.pdf"), 16);
  EXPECT_EQ(nameDirt(" (1).txt"), 9);
}

TEST(DedupTest, PickGroup) {
  std::vector<domain::FileEntry> files = {
      Entry("b/Report copy.pdf", 1, At(300)), Entry("a/Report.pdf", 1, At(100)),
      Entry("c/Report (2).pdf", 1, At(300)), Entry("d/Report.pdf", 1, std::nullopt),
      Entry("e/Report copy 10.pdf", 1, At(50))};
  auto order = [](const DedupGroup& g) {
    std::string s = g.Keep.RelativePath;
    for (const auto& e : g.Extras) s += " " + e.RelativePath;
    return s;
  };
  // Newest first, ties by cleanliness of name then path, an unknown time
  // last.
  EXPECT_EQ(order(pickGroup(files, "newest")),
            "c/Report (2).pdf b/Report copy.pdf a/Report.pdf e/Report copy 10.pdf "
            "d/Report.pdf");
  // Copies of one time: the clean name is kept whatever the path order.
  EXPECT_EQ(order(pickGroup(
                {Entry("a/report (1).pdf", 1, At(5)), Entry("b/report.pdf", 1, At(5))},
                "newest")),
            "b/report.pdf a/report (1).pdf");
  EXPECT_EQ(order(pickGroup(files, "")), order(pickGroup(files, "newest")));
  // Clean names first, then shorter marked names.
  EXPECT_EQ(order(pickGroup(files, "clean_name")),
            "a/Report.pdf d/Report.pdf c/Report (2).pdf b/Report copy.pdf e/Report copy "
            "10.pdf");
}

TEST(DedupTest, DetectByContent) {
  Tree t;
  t.Add("x/photo.jpg", "same bytes", 100);
  t.Add("y/photo.jpg", "same bytes", 200);
  t.Add("tie/b.txt", "tie", 50);
  t.Add("tie/a.txt", "tie", 50);
  t.Add("e1", "");
  t.Add("e2", "");
  t.Add("unique size.txt", "only one of this size");
  t.Add("a.txt", "alpha");
  t.Add("a (1).txt", "gamma");  // same size, other content
  t.Add("notes.md", "12345");
  t.Add("notes copy.md", "a much longer text");  // unique size
  DuplicateReport r = DetectDuplicates(t.root(), t.files(), "content", "newest");
  // Empty files hold nothing to compare: never copies of each other.
  EXPECT_EQ(Groups(r),
            (Lines{"y/photo.jpg > x/photo.jpg (hash)", "tie/a.txt > tie/b.txt (hash)"}));
  EXPECT_EQ(Suspects(r), (Lines{"a.txt a (1).txt", "notes.md notes copy.md"}));
}

TEST(DedupTest, DetectNameThenContent) {
  Tree t;
  t.Add("a.jpg", "pixels", 100);
  t.Add("b.jpg", "pixels", 200);
  t.Add("a copy.jpg", "pixels", 300);
  t.Add("Report.pdf", "v1", 100);
  t.Add("Report (2).pdf", "v2", 100);
  DuplicateReport r =
      DetectDuplicates(t.root(), t.files(), "name_then_content", "clean_name");
  EXPECT_EQ(Groups(r), (Lines{"a.jpg > a copy.jpg (name+hash)"}));
  EXPECT_EQ(Suspects(r), (Lines{"Report.pdf Report (2).pdf"}));
}

TEST(DedupTest, UnreadableAndOddEntriesAreSkipped) {
  Tree t;
  t.Add("one", "same");
  t.Add("two", "same");
  // A pipe where the scan saw a file of that size must neither block nor join.
  ASSERT_EQ(mkfifo(t.Path("pipe").c_str(), 0644), 0);
  t.files().push_back(Entry("pipe", 4, At(1)));
  // Vanished since the scan.
  t.files().push_back(Entry("gone", 4, At(1)));
  // Grown since the scan: its content is no longer the same.
  t.Add("grown", "same");
  testutil::WriteFile(t.Path("grown"), "same and more");
  // A folder entry and an entry without a path are never candidates.
  domain::FileEntry dir = Entry("folder", 4, At(1));
  dir.IsDir = true;
  testutil::WriteFile(t.Path("folder/inside"), "x");
  t.files().push_back(dir);
  t.files().push_back(Entry("", 4, At(1)));
  // A path listed twice is still one file.
  t.files().push_back(t.files().front());
  t.Add("solo", "abc");
  t.files().push_back(t.files().back());

  DuplicateReport r = DetectDuplicates(t.root(), t.files(), "content", "newest");
  EXPECT_EQ(Groups(r), (Lines{"one > two (hash)"}));
  EXPECT_TRUE(r.Suspects.empty());
}

TEST(DedupTest, HugeSparseFilesDifferingAtTheEnd) {
  // Beyond 4 GiB the offsets must stay exact: these two differ only in their
  // very last byte, which the look at the file ends finds without reading
  // them whole.
  Tree t;
  const int64_t size = (int64_t{4} << 30) + 4097;
  for (const char* name : {"big1.bin", "big2.bin"}) {
    int fd = open(t.Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    char last = name[3];
    ASSERT_EQ(pwrite(fd, &last, 1, size - 1), 1);
    close(fd);
    t.files().push_back(Entry(name, size, At(1)));
  }
  EXPECT_TRUE(DetectDuplicates(t.root(), t.files(), "content", "newest").Groups.empty());
}

// Canonical partition of the files that have a twin, keyed by index.
std::set<std::set<size_t>> Partition(const std::vector<int64_t>& labels) {
  std::map<int64_t, std::set<size_t>> by;
  for (size_t i = 0; i < labels.size(); i++) {
    if (labels[i] >= 0) by[labels[i]].insert(i);
  }
  std::set<std::set<size_t>> out;
  for (auto& [l, s] : by) {
    if (s.size() >= 2) out.insert(s);
  }
  return out;
}

TEST(DedupTest, ContentClassesEqualFullSha256Grouping) {
  // Files built from a few base contents: exact copies, and near-misses
  // that differ in the first, a middle or the last byte, around the sizes
  // where the first look switches from whole files to file ends.
  std::mt19937 rng(11);
  Tree t;
  std::vector<contentFile> inputs;
  const auto sizes =
      std::to_array<size_t>({0, 1, 4095, 8191, 8192, 8193, 12288, 70000, 300001});
  for (size_t size : sizes) {
    std::string base(size, '\0');
    for (char& c : base) c = static_cast<char>(rng() % 3);  // few distinct bytes
    int copies = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < copies + 4; i++) {
      std::string content = base;
      if (i >= copies && size > 0) {
        size_t at = i % 3 == 0 ? 0 : i % 3 == 1 ? size / 2 : size - 1;
        content[at] = static_cast<char>(content[at] + 1 + (i & 1));
      }
      std::string rel = "s" + std::to_string(size) + "/" + std::to_string(i);
      t.Add(rel, content);
      inputs.push_back(contentFile{rel, static_cast<int64_t>(size)});
    }
  }
  // A size shared with nothing, and a scanned size that is wrong by now.
  t.Add("lonely", "z");
  inputs.push_back(contentFile{"lonely", 12345});
  inputs.push_back(contentFile{"s1/0", 0});

  std::unordered_map<std::string, std::string> sha = hashBySize(t.root(), t.files());
  std::map<std::pair<int64_t, std::string>, std::set<size_t>> by_digest;
  for (size_t i = 0; i < t.files().size(); i++) {
    auto d = sha.find(t.files()[i].RelativePath);
    if (d != sha.end()) by_digest[{t.files()[i].Size, d->second}].insert(i);
  }
  std::set<std::set<size_t>> want;
  for (auto& [k, s] : by_digest) {
    if (s.size() >= 2) want.insert(s);
  }
  // The two extra inputs have no twin whatever their content.
  ASSERT_FALSE(want.empty());

  for (const contentLimits& limits : std::to_array<contentLimits>({
           {},
           {size_t{64} << 10, 3, 1},  // chunked reading with few files open
           {100, 2, 3},               // hashing first, then batches of two
       })) {
    std::vector<int64_t> labels = contentClasses(t.root(), inputs, limits);
    EXPECT_EQ(labels[inputs.size() - 1], -1);
    EXPECT_EQ(labels[inputs.size() - 2], -1);
    labels.resize(t.files().size());
    EXPECT_EQ(Partition(labels), want)
        << "budget " << limits.bufferBudget << " open " << limits.maxOpenPerWorker;
  }
}

TEST(DedupTest, HashFile) {
  Tree t;
  t.Add("abc", "abc");
  base::Result<std::string> d = hashFile(t.Path("abc"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hashFile(t.Path("missing")).ok());
}

domain::Operation Op(std::string src, std::string target, std::string type = "move",
                     std::string reason = "") {
  domain::Operation op;
  op.ID = src + "#op";
  op.Type = std::move(type);
  op.SourceRel = std::move(src);
  op.TargetRel = std::move(target);
  op.SourceType = "rule";
  op.Reason = std::move(reason);
  op.Status = "prepared";
  return op;
}

Lines Ops(const std::vector<domain::Operation>& ops) {
  Lines out;
  for (const domain::Operation& op : ops) {
    out.push_back(op.Type + " " + op.SourceRel + " -> " + op.TargetRel + " [" +
                  op.SourceType + "] " + op.Reason);
  }
  return out;
}

DedupGroup Group(std::string keep, std::vector<std::string> extras) {
  DedupGroup g;
  g.Keep = Entry(std::move(keep), 1, At(1));
  for (std::string& e : extras) g.Extras.push_back(Entry(std::move(e), 1, At(1)));
  g.Reason = "hash";
  return g;
}

TEST(DedupTest, ApplyDedup) {
  std::vector<domain::Operation> ops = {
      Op("y/photo.jpg", "Images/photo.jpg"), Op("x/photo.jpg", "Images/photo (1).jpg"),
      Op("doc.txt", "Docs/doc.txt"), Op("y/photo.jpg", "Images/later.jpg")};
  std::vector<DedupGroup> groups = {Group("y/photo.jpg", {"x/photo.jpg"}),
                                    Group("a.txt", {"b.txt", "c/a.txt"})};
  EXPECT_EQ(Ops(ApplyDedup(ops, groups, true)),
            (Lines{"move y/photo.jpg -> Images/photo.jpg [rule] ",
                   "move doc.txt -> Docs/doc.txt [rule] ",
                   "move y/photo.jpg -> Images/later.jpg [rule] ",
                   "trash x/photo.jpg -> Images/later.jpg [dedup] duplicate:photo.jpg",
                   "trash b.txt -> a.txt [dedup] duplicate:a.txt",
                   "trash c/a.txt -> a.txt [dedup] duplicate:a.txt"}));
  std::vector<domain::Operation> trash = ApplyDedup(ops, groups, true);
  EXPECT_EQ(trash.back().Confidence, 1.0);
  EXPECT_EQ(trash.back().Status, "prepared");
  EXPECT_EQ(trash.back().ID.size(), 24u);
  // Without the flag the extras' operations still go, and markers appear
  // only for an empty list.
  EXPECT_EQ(Ops(ApplyDedup(ops, groups, false)),
            (Lines{"move y/photo.jpg -> Images/photo.jpg [rule] ",
                   "move doc.txt -> Docs/doc.txt [rule] ",
                   "move y/photo.jpg -> Images/later.jpg [rule] "}));
  EXPECT_EQ(Ops(ApplyDedup({}, groups, false)),
            (Lines{"move x/photo.jpg -> y/photo.jpg [] duplicate-drop:photo.jpg",
                   "move b.txt -> a.txt [] duplicate-drop:a.txt",
                   "move c/a.txt -> a.txt [] duplicate-drop:a.txt"}));
  EXPECT_EQ(Ops(ApplyDedup(ops, {}, true)), Ops(ops));
}

TEST(DedupTest, CompactAndExtras) {
  std::vector<domain::Operation> ops = {
      Op("a.txt", "Docs/a.txt"), Op("b.txt", "a.txt", "move", "duplicate-drop:a.txt"),
      Op("b.txt", "Docs/b.txt"), Op("c.txt", "Docs/c.txt")};
  EXPECT_EQ(Ops(CompactDedupMarkers(ops)), (Lines{"move a.txt -> Docs/a.txt [rule] ",
                                                  "move c.txt -> Docs/c.txt [rule] "}));
  ops.erase(ops.begin() + 1);
  EXPECT_EQ(Ops(CompactDedupMarkers(ops)), Ops(ops));

  std::vector<DedupGroup> groups = {Group("a.txt", {"b.txt"}), Group("c.txt", {})};
  EXPECT_EQ(Ops(extraDedupOps(ops, groups, true)),
            (Lines{"trash b.txt -> Docs/a.txt [dedup] duplicate:a.txt"}));
  EXPECT_TRUE(extraDedupOps(ops, {Group("c.txt", {})}, true).empty());
  EXPECT_EQ(ops.size(), 3u);
}

TEST(DedupTest, ApplyHashDedupFollowsTheSettings) {
  Tree t;
  t.Add("new.txt", "same", 200);
  t.Add("old.txt", "same", 100);
  domain::OperationPlan plan;
  plan.Operations = {Op("old.txt", "Docs/old.txt"), Op("new.txt", "Docs/new.txt"),
                     Op("x.txt", "y.txt", "move", "duplicate-drop:y.txt")};
  config::Config cfg = config::Defaults();
  cfg.DuplicatePolicy = "keep_all";
  domain::OperationPlan off = plan;
  DuplicateReport r = applyHashDedup(t.root(), t.files(), &off, cfg);
  EXPECT_TRUE(r.Groups.empty());
  EXPECT_EQ(Ops(off.Operations), (Lines{"move old.txt -> Docs/old.txt [rule] ",
                                        "move new.txt -> Docs/new.txt [rule] "}));

  cfg.DuplicatePolicy = "delete";
  r = applyHashDedup(t.root(), t.files(), &plan, cfg);
  EXPECT_EQ(Groups(r), (Lines{"new.txt > old.txt (hash)"}));
  EXPECT_EQ(Ops(plan.Operations),
            (Lines{"move new.txt -> Docs/new.txt [rule] ",
                   "trash old.txt -> Docs/new.txt [dedup] duplicate:new.txt"}));
  EXPECT_TRUE(applyHashDedup(t.root(), t.files(), nullptr, cfg).Groups.empty());
}

}  // namespace
}  // namespace larkspur::engine
