// libFuzzer target for the model reply parser: any text must parse without
// a crash, and whatever advice comes out must name known files and safe,
// allowed folders.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/ai/ai.h"

namespace {

using namespace larkspur;

// A fixed world for every input: five files whose IDs are the only ones the parser may name, an
// index from ID to entry, and the folder names that advice may use.
struct Fixture {
  std::vector<domain::FileEntry> files;
  ai::FileIndex index;
  // AllowedFolder checks each '/'-separated segment of a suggested folder against these names, so
  // a nested folder such as "Work/Music" passes too.
  std::vector<std::string> allowed = {"Documents", "Work", "图片", "Music"};
  Fixture() {
    for (const char* id : {"a", "b", "c", "f0", "f1"}) {
      domain::FileEntry f;
      f.ID = id;
      f.RelativePath = std::string("in/") + id + ".txt";
      f.Name = std::string(id) + ".txt";
      files.push_back(f);
    }
    // The index is filled only after the vector has stopped growing, so no later push_back can
    // move the entries it points into.
    for (const domain::FileEntry& f : files) index.emplace(f.ID, &f);
  }
};

// Aborting makes libFuzzer keep the input as a crash, so a broken rule is reported just like a
// parser crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// An empty folder is accepted; otherwise every segment must equal an allowed name exactly, so
// "Work/Music" passes while "Work/" (last segment empty) and "Work/x" fail.
bool AllowedFolder(const Fixture& fx, const std::string& folder) {
  if (folder.empty()) return true;
  size_t from = 0;
  for (;;) {
    size_t slash = folder.find('/', from);
    std::string seg = folder.substr(from, slash == std::string::npos ? folder.npos : slash - from);
    bool found = false;
    for (const std::string& a : fx.allowed) found = found || a == seg;
    if (!found) return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and shared by all later ones.
  static const Fixture fx;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The Confidence check below expects suggestions under 0.6 to be dropped, so it must stay in
  // step with the last argument here.
  base::Result<ai::Analysis> got = ai::ParseAnalyze(text, fx.index, fx.allowed, 0.85, 0.6);
  if (got.ok()) {
    for (const ai::Suggestion& s : got->Suggestions) {
      Check(fx.index.count(s.FileID) == 1);
      Check(AllowedFolder(fx, s.Folder));
      Check(s.Confidence >= 0.6 && s.Confidence <= 1);
    }
    for (const ai::GroupSuggestion& g : got->Groups) {
      // A group needs at least two members, each a known ID.
      Check(g.MemberIDs.size() >= 2 && g.Confidence <= 1);
      for (const std::string& m : g.MemberIDs) Check(fx.index.count(m) == 1);
    }
    for (const ai::DupVerdict& d : got->Duplicates) {
      Check(!d.ExtraIDs.empty());
      for (const std::string& e : d.ExtraIDs) Check(e != d.KeepID && fx.index.count(e) == 1);
    }
  }
  // The array splitter runs on every input, whether or not it parsed; each element must be
  // non-empty and nested less deeply than kMaxDepth.
  ai::Elements els = ai::decodeArrayElements(text);
  for (const std::string& e : els.items) Check(!e.empty() && ai::jsonDepth(e) < ai::kMaxDepth);
  return 0;
}
