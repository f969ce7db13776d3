// Checks the built-in packs compiled into the program against the published
// tables, and that they classify typical files the way users are told.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <stop_token>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/rules/engine.h"
#include "internal/rules/store.h"

namespace larkspur::rules {
namespace {

// Loads the embedded packs into a map keyed by pack ID. If loading fails, the test is marked
// failed and the map is empty, so a later operator[] lookup yields a default pack whose checks
// then fail rather than crash.
std::map<std::string, domain::RulePack> Shipped() {
  auto packs = embeddedBuiltinPacks();
  EXPECT_TRUE(packs.ok()) << packs.error().message();
  std::map<std::string, domain::RulePack> out;
  if (!packs.ok()) return out;
  for (domain::RulePack& p : *packs) out.emplace(p.ID, std::move(p));
  return out;
}

// Each row fixes one shipped pack's header fields and its rule and folder counts. Every rule must
// be an enabled, stop-on-match move into a folder key, with no subpath, literal path, exclusions,
// size or date limits.
TEST(BuiltinPacksTest, HeadersMatchTable) {
  struct Case {
    std::string_view id, name, description, version;
    bool enabled;
    int64_t priority;
    size_t rules, folders;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"general", "通用整理", "按文件类型分门别类的基础规则", "1.6", true, 50, 17, 17},
      {"finance", "财务整理", "发票/回执/报销/合同/表格归类", "1.2", false, 91, 4, 5},
      {"writing", "文字工作", "草稿/定稿/参考资料/归档按写作流程归类", "1.1", false, 92,
       4, 4},
      {"research", "科研资料", "论文/数据/图表/参考文献按科研习惯归类", "1.1", false, 93,
       8, 6},
      {"audio", "音频素材", "母带/分轨/歌词/封面/工程按制作流程归类", "1.1", false, 94, 5,
       5},
      {"photographer", "摄影整理", "摄影师常用：原片/成片/预览图/视频素材分类", "1.2",
       false, 95, 4, 5},
  });
  auto packs = Shipped();
  // Equal counts plus the per-row lookups mean no pack is missing and none is extra.
  ASSERT_EQ(packs.size(), kCases.size());
  for (const Case& c : kCases) {
    ASSERT_TRUE(packs.contains(std::string(c.id))) << c.id;
    const domain::RulePack& p = packs[std::string(c.id)];
    EXPECT_EQ(p.Name, c.name) << c.id;
    EXPECT_EQ(p.Description, c.description) << c.id;
    EXPECT_EQ(p.Version, c.version) << c.id;
    EXPECT_EQ(p.Enabled, c.enabled) << c.id;
    EXPECT_EQ(p.Priority, c.priority) << c.id;
    EXPECT_EQ(p.Rules.size(), c.rules) << c.id;
    EXPECT_EQ(p.FolderMap.size(), c.folders) << c.id;
    // SourceFile is expected to be the pack ID plus ".toml", e.g. "finance.toml".
    EXPECT_EQ(p.SourceFile, std::string(c.id) + ".toml");
    EXPECT_TRUE(p.BuiltIn);
    for (const domain::Rule& r : p.Rules) {
      EXPECT_TRUE(r.Enabled && r.StopOnMatch) << c.id << "/" << r.ID;
      EXPECT_EQ(r.Action.Type, "move");
      EXPECT_FALSE(r.Action.FolderKey.empty()) << c.id << "/" << r.ID;
      EXPECT_TRUE(r.Action.SubPath.empty() && r.Action.LiteralPath.empty());
      EXPECT_TRUE(r.Exclude.Extensions.empty() && r.Exclude.NameContains.empty() &&
                  r.Exclude.Directories.empty());
      EXPECT_TRUE(r.Match.MinSize == 0 && r.Match.MaxSize == 0 &&
                  !r.Match.ModifiedAfter && !r.Match.ModifiedBefore);
    }
  }
  // The built-in ID set must hold exactly one entry per shipped pack.
  EXPECT_EQ(builtinIDSet().size(), kCases.size());
  // Sorted by priority, high to low.
  auto list = embeddedBuiltinPacks();
  ASSERT_TRUE(list.ok());
  // With the priorities above, photographer (95) comes first and general (50) last; only the two
  // ends of the order are checked.
  EXPECT_EQ(list->front().ID, "photographer");
  EXPECT_EQ(list->back().ID, "general");
}

// Rules are compared by position, so this table also fixes the order of the general pack's rules,
// whose priorities fall from 100 to 22.
TEST(BuiltinPacksTest, GeneralRulesTable) {
  auto packs = Shipped();
  const domain::RulePack& g = packs["general"];
  struct Case {
    std::string_view id, name;
    int64_t priority;
    size_t extensions;
    std::string_view sample;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"images", "图片", 100, 49, ".psd"},
      {"documents", "文档", 90, 40, ".numbers"},
      {"videos", "视频", 80, 21, ".m2ts"},
      {"subtitles", "字幕", 75, 10, ".stl"},
      {"lyrics", "歌词", 74, 1, ".lrc"},
      {"audio", "音频", 70, 30, ".cue"},
      {"archives", "压缩包", 60, 14, ".zst"},
      {"ebooks", "电子书", 55, 8, ".fb2"},
      {"installers", "安装包", 50, 8, ".apk"},
      {"fonts", "字体", 45, 5, ".ttc"},
      {"torrents", "种子", 40, 1, ".torrent"},
      {"disk_images", "镜像", 35, 7, ".iso"},
      {"source_code", "源代码", 30, 67, ".ts"},
      {"web_pages", "网页", 28, 9, ".html"},
      {"data_files", "数据文件", 26, 29, ".json"},
      {"contacts_calendars", "通讯录与日历", 24, 6, ".vcf"},
      {"keys_certificates", "密钥与证书", 22, 17, ".pem"},
  });
  ASSERT_EQ(g.Rules.size(), kCases.size());
  for (size_t i = 0; i < kCases.size(); i++) {
    const Case& c = kCases[i];
    const domain::Rule& r = g.Rules[i];
    EXPECT_EQ(r.ID, c.id);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Priority, c.priority);
    EXPECT_EQ(r.Match.Mode, "any");
    EXPECT_EQ(r.Match.Extensions.size(), c.extensions) << c.id;
    // Only the count and one sample extension per rule are checked, not the full list.
    EXPECT_NE(std::ranges::find(r.Match.Extensions, c.sample), r.Match.Extensions.end());
    // Every general rule moves into the folder whose key equals the rule ID, and that key must
    // exist in the pack's folder map.
    EXPECT_EQ(r.Action.FolderKey, c.id);
    EXPECT_TRUE(g.FolderMap.contains(r.Action.FolderKey));
  }
}

// Fixture that holds every embedded pack with Enabled forced on, rebuilt for each test by SetUp.
class BuiltinClassificationTest : public ::testing::Test {
 protected:
  // Runs every built-in pack, all switched on, over one file name and
  // returns "pack/rule", or "" when nothing matched.
  std::string Classify(std::string_view rel) {
    domain::FileEntry f;
    f.ID = "f";
    f.RelativePath = std::string(rel);
    f.Name = base::Base(rel);
    // Extension is the lowercased result of base::Ext, so names such as "IMG_0001.CR2" and
    // "clip.MOV" are classified by a lowercase extension.
    f.Extension = base::ToLower(base::Ext(f.Name));
    auto a = Engine().Analyze(std::stop_token(), {f}, packs_);
    // Only the first entry of Matched is reported, so the result shows which rule claimed the
    // file.
    if (a.Matched.empty()) return "";
    return a.Matched[0].RulePackID + "/" + a.Matched[0].RuleID;
  }
  void SetUp() override {
    auto packs = embeddedBuiltinPacks();
    ASSERT_TRUE(packs.ok());
    packs_ = std::move(*packs);
    // Per the header table, only general ships enabled; switching every pack on lets the domain
    // packs take part.
    for (domain::RulePack& p : packs_) p.Enabled = true;
  }
  std::vector<domain::RulePack> packs_;
};

// Files that fit a higher-priority domain pack are expected to go there rather than to general.
// For example, "song_master.wav" lands in audio/masters while plain "song.wav" falls through to
// general/audio, and an unknown extension yields the empty string.
TEST_F(BuiltinClassificationTest, DomainPacksClaimFirst) {
  struct Case {
    std::string_view name, want;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"IMG_0001.CR2", "photographer/raw_photos"},
      {"beach_preview.jpg", "photographer/previews"},
      {"clip.MOV", "photographer/video_footage"},
      {"song_master.wav", "audio/masters"},
      {"song.wav", "general/audio"},
      {"drums_stem.flac", "audio/stems"},
      {"album cover.png", "audio/covers"},
      {"thesis.tex", "research/papers_ext"},
      {"journal_paper.pdf", "research/papers_named"},
      {"raw_data.csv", "research/data_named"},
      {"fig1_plot.png", "research/figures"},
      {"holiday.png", "general/images"},
      {"draft_v2.docx", "writing/drafts"},
      {"2024发票.pdf", "finance/invoices"},
      {"sales.xlsx", "finance/spreadsheets"},
      // The contracts rule takes every .pdf and .docx in mode "any".
      {"report.pdf", "finance/contracts"},
      {"report.txt", "general/documents"},
      {"movie.srt", "general/subtitles"},
      {"font.woff2", "general/fonts"},
      {"main.c", "general/source_code"},
      {"app.ts", "general/source_code"},
      {"build.sh", "general/source_code"},
      {"saved page.html", "general/web_pages"},
      {"settings.yaml", "general/data_files"},
      {"export.json", "general/data_files"},
      {"contacts.vcf", "general/contacts_calendars"},
      {"meeting.ics", "general/contacts_calendars"},
      {"ubuntu.iso", "general/disk_images"},
      {"disk.img", "general/disk_images"},
      {"server.crt", "general/keys_certificates"},
      {"id_ed25519.pub", "general/keys_certificates"},
      {"logs.tar.zst", "general/archives"},
      {"mystery.qqq", ""},
  });
  for (const Case& c : kCases) {
    EXPECT_EQ(Classify(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace larkspur::rules
