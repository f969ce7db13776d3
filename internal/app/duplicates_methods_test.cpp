// The duplicate finder through the bound methods: scanning, cancelling and
// moving copies to the Trash, with the last copy of a set always kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/appevent/appevent.h"
#include "internal/config/config.h"
#include "internal/shell/wirejson.h"
#include "internal/testutil/testutil.h"

namespace larkspur::app {
namespace {

namespace fs = std::filesystem;
using testutil::Exists;
using testutil::WriteFile;

// Each test gets its own home folder, scan folder, app and registry. Members are built in the
// order declared, so home_ is in place before app_ binds its methods. The Trash paths below are
// expected under that home.
class DuplicatesMethods : public testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::Defaults();
    // Scan reads DuplicateKeep from the saved config when it builds its options, so this setting
    // decides which copy is listed first. The ordering test expects "Photos" before "Photos
    // (copy)" with it.
    cfg.DuplicateKeep = "clean_name";
    ASSERT_TRUE(config::Save(cfg).ok());
    // Binding has to happen before any Call, because Call only finds methods that are already in
    // registry_.
    app_.Bind(registry_);
  }

  shell::CallResult Call(const char* name, Json args) {
    // Methods are looked up by their full name, "app.App." followed by the bound name. A name that
    // is not bound records a failure and returns an empty result, so the test carries on.
    const shell::Registry::Method* m = registry_.Find(std::string("app.App.") + name);
    if (m == nullptr) {
      ADD_FAILURE() << "not bound: " << name;
      return {};
    }
    return registry_.Call(*m, args);
  }
  Json Scan() {
    // Arguments follow the order the method was bound with: root, then minSizeKB. A size of 0
    // takes Scan's "<= 0" branch, so the minimum becomes 1 byte and every file that is not empty
    // counts.
    shell::CallResult r = Call("DuplicatesScan", Json::array({dir_.path(), 0}));
    EXPECT_EQ(r.kind, shell::CallResult::Kind::kOk) << r.error;
    return r.value;
  }
  Json Trash(std::vector<std::string> paths) {
    // The method takes a single argument, the list of paths, so the list is wrapped in one more
    // array.
    shell::CallResult r = Call("DuplicatesTrash", Json::array({Json(paths)}));
    EXPECT_EQ(r.kind, shell::CallResult::Kind::kOk) << r.error;
    return r.value;
  }
  std::string TrashFiles() const { return home_.path() + "/.local/share/Trash/files"; }
  std::string TrashInfo() const { return home_.path() + "/.local/share/Trash/info"; }

  testutil::ScopedHome home_;
  testutil::TempDir dir_;
  App app_;
  shell::Registry registry_;
};

// Photos/ and its copy, and a file with a copy beside it.
void PlantCopies(const testutil::TempDir& dir) {
  // Both trees get the same two files, so the folders pair up as one folder set. The files inside
  // them are not reported again as file sets, which is why the test below expects exactly one file
  // set.
  for (const char* top : {"Photos", "Photos (copy)"}) {
    WriteFile(dir.Path(std::string(top) + "/beach.jpg"), "sand and sea");
    WriteFile(dir.Path(std::string(top) + "/2024/snow.jpg"), "white");
  }
  WriteFile(dir.Path("notes.txt"), "remember the milk");
  WriteFile(dir.Path("notes (copy).txt"), "remember the milk");
  // unique.txt has no twin. It is used for the "not_a_copy" case.
  WriteFile(dir.Path("unique.txt"), "only one");
}

TEST_F(DuplicatesMethods, ScanListsFolderSetsThenFileSetsWithTheKeptCopyFirst) {
  PlantCopies(dir_);
  std::vector<std::string> phases;
  // The listener is detached straight after the scan so that later calls do not feed phases.
  int handle = appevent::Attach([&](const std::string& name, const Json& data) {
    if (name == "duplicates:scan:progress")
      phases.push_back(data["phase"].get<std::string>());
  });
  Json found = Scan();
  appevent::Detach(handle);

  ASSERT_EQ(found["folders"].size(), 1u) << found.dump();
  const Json& folder = found["folders"][0];
  EXPECT_EQ(folder["kind"], "folder");
  // The count of 2 covers beach.jpg and 2024/snow.jpg.
  EXPECT_EQ(folder["files"], 2);
  EXPECT_EQ(folder["copies"][0]["path"], dir_.Path("Photos"));
  EXPECT_EQ(folder["copies"][1]["path"], dir_.Path("Photos (copy)"));
  ASSERT_EQ(found["files"].size(), 1u) << found.dump();
  EXPECT_EQ(found["files"][0]["copies"][0]["path"], dir_.Path("notes.txt"));
  EXPECT_EQ(found["files"][0]["copies"][1]["path"], dir_.Path("notes (copy).txt"));
  EXPECT_NE(std::find(phases.begin(), phases.end(), "compare"), phases.end())
      << "no progress while comparing";
}

TEST_F(DuplicatesMethods, TrashedFolderCopyIsOneRestorableTrashEntry) {
  PlantCopies(dir_);
  Scan();
  // Photos stays on disk as a folder, so it counts as the copy kept in place and the request
  // succeeds.
  Json r = Trash({dir_.Path("Photos (copy)")});
  EXPECT_EQ(r["succeeded"], 1) << r.dump();
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["items"][0]["ok"], true);

  EXPECT_FALSE(Exists(dir_.Path("Photos (copy)")));
  EXPECT_TRUE(Exists(dir_.Path("Photos/2024/snow.jpg")));
  // The whole folder sits in the Trash as one entry, with the information
  // a file manager needs to put it back where it was.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(TrashFiles()))
    entries.push_back(e.path().filename());
  ASSERT_EQ(entries, std::vector<std::string>{"Photos (copy)"});
  EXPECT_EQ(testutil::ReadFile(TrashFiles() + "/Photos (copy)/2024/snow.jpg"), "white");
  // The .trashinfo Path is percent-encoded: the space becomes %20 and the parentheses become %28
  // and %29.
  std::string info = testutil::ReadFile(TrashInfo() + "/Photos (copy).trashinfo");
  EXPECT_NE(info.find("Path=" + dir_.path() + "/Photos%20%28copy%29\n"),
            std::string::npos)
      << info;
}

TEST_F(DuplicatesMethods, TheLastCopyOfASetStays) {
  // first lists paths trashed before the request, and all of them must succeed. change alters the
  // tree after the scan. codes holds one entry per asked path, in order, with "" for a path that
  // was moved.
  struct Case {
    const char* name;
    std::vector<std::string> first;  // trashed before, all must go
    std::function<void(const testutil::TempDir&)> change;
    std::vector<std::string> ask;
    std::vector<std::string> gone;  // of ask, in order
    std::vector<std::string> codes;
  };
  // First case: notes.txt is refused because its only other copy is asked for later in the same
  // call. notes (copy).txt then goes, because notes.txt is still there. Third case: the rewrite
  // makes notes.txt 9 bytes against the 17 the scan saw, so the size check in StillThere fails.
  const std::vector<Case> cases = {
      {"every copy asked at once: the first listed stays",
       {},
       {},
       {"notes.txt", "notes (copy).txt"},
       {"notes (copy).txt"},
       {"last_copy", ""}},
      {"the other copy went earlier",
       {"notes (copy).txt"},
       {},
       {"notes.txt"},
       {},
       {"last_copy"}},
      {"the other copy changed since the scan",
       {},
       [](const testutil::TempDir& d) { WriteFile(d.Path("notes.txt"), "forget it"); },
       {"notes (copy).txt"},
       {},
       {"last_copy"}},
      {"the kept folder was replaced by a file",
       {},
       [](const testutil::TempDir& d) {
         fs::remove_all(d.Path("Photos"));
         WriteFile(d.Path("Photos"), "x");
       },
       {"Photos (copy)"},
       {},
       {"last_copy"}},
      {"a path the scan did not find", {}, {}, {"unique.txt"}, {}, {"not_a_copy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder and its own scan. A new scan clears the sets the previous case
    // left behind.
    testutil::TempDir dir;
    PlantCopies(dir);
    ASSERT_EQ(Call("DuplicatesScan", Json::array({dir.path(), 0})).kind,
              shell::CallResult::Kind::kOk);
    auto abs = [&](const std::vector<std::string>& rels) {
      std::vector<std::string> out;
      for (const std::string& rel : rels) out.push_back(dir.Path(rel));
      return out;
    };
    if (!c.first.empty()) {
      ASSERT_EQ(Trash(abs(c.first))["failed"], 0);
    }
    if (c.change) c.change(dir);
    Json r = Trash(abs(c.ask));
    // No asked path is empty, so each one yields exactly one item.
    ASSERT_EQ(r["items"].size(), c.ask.size()) << r.dump();
    for (size_t i = 0; i < c.ask.size(); i++) {
      const Json& item = r["items"][i];
      EXPECT_EQ(item["path"], dir.Path(c.ask[i]));
      EXPECT_EQ(item["code"], c.codes[i]) << item.dump();
      bool gone = std::find(c.gone.begin(), c.gone.end(), c.ask[i]) != c.gone.end();
      EXPECT_EQ(item["ok"], gone);
      EXPECT_EQ(Exists(dir.Path(c.ask[i])), !gone) << c.ask[i];
    }
    // Each refusal adds one failure and one entry to errors.
    EXPECT_EQ(r["failed"], static_cast<int>(c.ask.size() - c.gone.size()));
    EXPECT_EQ(r["errors"].size(), c.ask.size() - c.gone.size());
  }
}

TEST_F(DuplicatesMethods, NamesThatAreNotUtf8CrossByteForByte) {
  const std::string raw = "caf\xe9.txt";  // Latin-1, not UTF-8
  // cafe.txt and the raw name hold the same content, so the scan pairs them.
  WriteFile(dir_.Path("cafe.txt"), "coffee");
  WriteFile(dir_.Path(raw), "coffee");
  std::string text = shell::DumpWire(Scan());
  ASSERT_NE(text.find("caf\\udce9.txt"), std::string::npos) << text;

  // The page sends the name back as it received it.
  Json args;
  shell::WireParseError error;
  // The path goes through dump and parse the way the page would send it back. The outer array is
  // the argument list and the inner one is the list of paths.
  ASSERT_TRUE(shell::ParseWire(
      "[[" + shell::DumpWire(Json(dir_.path() + "/caf\xe9.txt")) + "]]", args, error));
  shell::CallResult r = Call("DuplicatesTrash", args);
  ASSERT_EQ(r.kind, shell::CallResult::Kind::kOk) << r.error;
  EXPECT_EQ(r.value["succeeded"], 1) << shell::DumpWire(r.value);
  EXPECT_FALSE(Exists(dir_.Path(raw)));
  EXPECT_TRUE(Exists(TrashFiles() + "/" + raw));
  // cafe.txt was the other copy that made trashing the raw name allowed, so it stays.
  EXPECT_TRUE(Exists(dir_.Path("cafe.txt")));
}

TEST_F(DuplicatesMethods, CancelStopsTheScanWithACancelledError) {
  PlantCopies(dir_);
  int handle = appevent::Attach([&](const std::string& name, const Json&) {
    // The first progress event cancels from inside the scan, which requests a stop on the scan's
    // stop source.
    if (name == "duplicates:scan:progress") Call("DuplicatesCancelScan", Json::array());
  });
  shell::CallResult r = Call("DuplicatesScan", Json::array({dir_.path(), 0}));
  appevent::Detach(handle);
  EXPECT_EQ(r.kind, shell::CallResult::Kind::kFailed);
  EXPECT_NE(r.error.find("cancel"), std::string::npos) << r.error;
  // The copies of a cancelled scan are not open to the Trash.
  Json t = Trash({dir_.Path("notes (copy).txt")});
  // Scan clears the remembered sets when it starts and only refills them on success, so after the
  // cancel the copy is unknown.
  EXPECT_EQ(t["items"][0]["code"], "not_a_copy");
}

TEST_F(DuplicatesMethods, ScanOfAMissingFolderFails) {
  // The path is absolute and passes Scan's own check, so the failure has to come from the search
  // itself.
  shell::CallResult r = Call("DuplicatesScan", Json::array({dir_.Path("nowhere"), 0}));
  EXPECT_EQ(r.kind, shell::CallResult::Kind::kFailed);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace larkspur::app
