// The command line as a user runs it: the program started with arguments, a
// temporary HOME, and its two output streams and exit code checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/shell/wirejson.h"
#include "internal/testutil/counts.h"
#include "internal/testutil/testutil.h"
#include "tests/e2e/serve_fixture.h"

extern char** environ;

namespace larkspur::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testutil::Exists;
using testutil::WriteFile;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the program with HOME set to home and the given extra environment.
// The program is started through `wrapper` when one is given.
Outcome RunCli(const std::string& home, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::vector<std::string>& wrapper = {}) {
  // Standard output and standard error go to two files in a throwaway folder, so both streams are
  // captured in full without pipes that could fill up and stall the child.
  testutil::TempDir io;
  const std::string out_path = io.Path("out"), err_path = io.Path("err");
  // Any wrapper goes in front, so argv[0] becomes the wrapper's first element. posix_spawn does
  // not search PATH, so that element must be a full path.
  std::vector<std::string> argv_s = wrapper;
  argv_s.push_back(LARKSPUR_BINARY);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_s, so argv_s must stay alive and unchanged until posix_spawn
  // has run.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is built from scratch. The child sees only HOME, LANG, PATH and the caller's
  // extra variables, never the rest of the test runner's environment. Later entries in env can
  // replace HOME or LANG because the map keeps one value per key.
  std::map<std::string, std::string> vars = {{"HOME", home}, {"LANG", "C.UTF-8"}};
  if (const char* path = getenv("PATH")) vars["PATH"] = path;
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so anything that reads input gets end of file at once instead of
  // waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Outcome o;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // When the spawn fails, the failure is recorded and the Outcome comes back with code -1 and
  // empty streams; no apply check runs.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return o;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal also gives -1, the same value as a failed start, so a test that
  // asserts code 0 fails in both cases.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = testutil::ReadFile(out_path);
  o.err = testutil::ReadFile(err_path);
  // An applied plan accounts for every operation, in its summary and in
  // the history.
  if (std::find(args.begin(), args.end(), "--apply") != args.end()) {
    const std::string db = home + "/.larkspur/history.db";
    long long moved = 0, trashed = 0, failed = 0, skipped = 0;
    char task[128] = {};
    bool summarised = false;
    // Both streams are searched because the summary can land on either one; the JSON test below
    // expects the undo line on standard error. If both streams hold "Done: ", the second one
    // decides summarised and task.
    for (const std::string* text : {&o.out, &o.err}) {
      const size_t at = text->find("Done: ");
      if (at == std::string::npos) continue;
      // A full match fills all five fields, e.g. "Done: 1 moved, 0 duplicate copies to the Trash,
      // 0 failed, 0 skipped." followed by the undo line with the task ID. The \n in the format
      // matches any run of whitespace, and %127s leaves room for the terminator in the 128-byte
      // task buffer.
      summarised =
          std::sscanf(text->c_str() + at,
                      "Done: %lld moved, %lld duplicate copies to the Trash, %lld "
                      "failed, %lld skipped.\nUndo with: larkspur --undo %127s",
                      &moved, &trashed, &failed, &skipped, task) == 5;
      EXPECT_TRUE(summarised) << *text;
    }
    // Moved and trashed operations are passed together as the succeeded count of the recorded run
    // named by the task ID.
    if (summarised) {
      EXPECT_TRUE(
          testutil::RecordedRunAddsUp(db, task, moved + trashed, failed, skipped));
    } else {
      // When no summary was printed, e.g. when the plan was empty, there is no task ID to check,
      // so every recorded run in the database is checked instead.
      EXPECT_TRUE(testutil::RecordedRunsAddUp(db));
    }
  }
  return o;
}

// When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
// "1/AUTHORS.gz" gives "AUTHORS.gz", and so does "AUTHORS.gz".
std::string lastName(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

void WriteConfig(const std::string& home, const std::string& toml) {
  WriteFile(home + "/.larkspur/config.toml", toml);
}

// Every file under root as its relative path.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  // Only regular files are listed, so folders left empty do not show up. The iterator throws if
  // root or a folder under it cannot be read.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Sorting makes the comparison with an expected list independent of the order the directory was
  // read in.
  std::sort(out.begin(), out.end());
  return out;
}

// A small Downloads-like folder: a project, a large project, a film with
// subtitles, copies, a raw photo with its sidecar, files no rule knows, and
// a subfolder with names that clash.
void MakeMessyTree(const std::string& root) {
  for (const char* rel : {
           "Brand Launch.psd", "Brand Launch v2.png", "Brand Launch brief.docx",
           "Kit.psd", "Kit a.png", "Kit b.docx", "Kit c.mp4", "Kit d.txt", "Kit e.png",
           "Movie.2020.1080p.mkv", "Movie.2020.1080p.en.srt", "Show.mkv",
           "Show.S01E02.mkv", "map", "map (1)", "README (2).txt", "README (2).html",
           "photo.jpg", "notes.xyz", "DSC_0042.NEF", "DSC_0042.NEF.xmp",
           "sub/photo.jpg", "sub/Trip day 1.mp4", "sub/Trip day 1 cut.mp4",
           "sub/Trip day 2.mp4", "sub/CMakeLists.txt", "sub/CMakeLists (1).txt",
           "sub/gui.txt", "sub/gui_x11.txt", "Images/old.png",
       }) {
    // Each file's content includes its own path, so no two files share content. "map" and "map
    // (1)" clash by name only, not as duplicates.
    WriteFile(root + "/" + rel, std::string("content of ") + rel);
  }
}

TEST(CliTest, SecondTidyPlansNothing) {
  // The empty mode writes tidy_mode = "" to the config. Both passes must leave a tree that a
  // second apply finds nothing in.
  for (const char* mode : {"", "type_first"}) {
    SCOPED_TRACE(mode);
    testutil::TempDir home, work;
    WriteConfig(home.path(), std::string("tidy_mode = \"") + mode + "\"\n");
    const std::string root = work.Path("Downloads");
    MakeMessyTree(root);
    Outcome first = RunCli(home.path(), {"--tidy", root, "--recursive", "--apply"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_NE(first.out.find("Undo with:"), std::string::npos) << first.out;
    Outcome second = RunCli(home.path(), {"--tidy", root, "--recursive", "--apply"});
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Nothing to tidy."), std::string::npos) << second.out;
    // A second run that planned even one move would print a line with "->".
    EXPECT_EQ(second.out.find("->"), std::string::npos) << second.out;
  }
}

TEST(CliTest, DuplicatesFollowThePolicy) {
  struct Case {
    const char* policy;
    std::vector<std::string> flags;
    bool trashed;
  };
  // The cases are: keep without the flag leaves the copy; keep with --trash-duplicates trashes it;
  // delete trashes it without any flag.
  for (const Case& c : {Case{"keep", {}, false}, Case{"keep", {"--trash-duplicates"}, true},
                        Case{"delete", {}, true}}) {
    SCOPED_TRACE(std::string(c.policy) + (c.flags.empty() ? "" : " " + c.flags[0]));
    testutil::TempDir home, work;
    WriteConfig(home.path(), std::string("duplicate_policy = \"") + c.policy + "\"\n");
    const std::string root = work.Path("Downloads");
    WriteFile(root + "/report.pdf", "same");
    WriteFile(root + "/old/report.pdf", "same");
    // The copy under old/ gets an older time, and it is the one expected to leave. The newer root
    // copy moves to Documents.
    testutil::SetMtime(root + "/old/report.pdf", 1'600'000'000);
    std::vector<std::string> args = {"--tidy", root, "--recursive", "--apply"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome run = RunCli(home.path(), args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(Exists(root + "/Documents/report.pdf"));
    EXPECT_EQ(Exists(root + "/old/report.pdf"), !c.trashed);
    EXPECT_NE(run.out.find(c.trashed ? "1 moved, 1 duplicate copies to the Trash"
                                     : "1 moved, 0 duplicate copies to the Trash"),
              std::string::npos)
        << run.out;
    // Under keep, the copy stays where it is, so there is nothing sent to the Trash that undo
    // could report.
    if (!c.trashed) {
      EXPECT_NE(run.out.find("left where they are"), std::string::npos) << run.out;
      continue;
    }
    // The task ID runs from just after "--undo " to the end of that line.
    std::string id = run.out.substr(run.out.find("--undo ") + 7);
    id = id.substr(0, id.find('\n'));
    Outcome undo = RunCli(home.path(), {"--undo", id});
    EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
    // Undo moves report.pdf back to the root but reports that the trashed copy stays in the Trash
    // and does not bring it back.
    EXPECT_NE(undo.out.find("1 duplicate copies that the run sent to the Trash stay there"),
              std::string::npos)
        << undo.out;
    EXPECT_TRUE(Exists(root + "/report.pdf"));
  }
}

TEST(CliTest, KeptCopiesStayKeptOnTheSecondTidy) {
  // Copies with the same time: the kept one is already tidied the second
  // time, and must not swap with the copy left in place.
  testutil::TempDir home, work;
  WriteConfig(home.path(), "duplicate_policy = \"keep\"\n");
  const std::string root = work.Path("Downloads");
  // The kept copies sort first by path, the tidied paths after the others.
  for (const char* rel : {"1/AUTHORS.gz", "AUTHORS.gz", "Downloads again/LC.zzq", "LC.zzq"}) {
    WriteFile(root + "/" + rel, std::string("same ") + lastName(rel));
    testutil::SetMtime(root + "/" + rel, 1'600'000'000);
  }
  Outcome first = RunCli(home.path(), {"--tidy", root, "--recursive", "--apply"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"AUTHORS.gz", "Archives/AUTHORS.gz",
                                                  "LC.zzq", "Unsorted/LC.zzq"}));
  // No --apply here: the plan alone must be empty, which shows the copy already tidied is still
  // treated as the kept one.
  Outcome second = RunCli(home.path(), {"--tidy", root, "--recursive"});
  EXPECT_NE(second.out.find("Nothing to tidy."), std::string::npos) << second.out;
}

TEST(CliTest, UnmatchedFilesGoToUnsortedUnlessLeft) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/mystery.zzq", "?");
  WriteFile(root + "/photo.jpg", "jpeg");
  // photo.jpg matches a rule and moves even with --leave-unmatched; only the file no rule knows
  // stays.
  Outcome left = RunCli(home.path(), {"--tidy", root, "--apply", "--leave-unmatched"});
  ASSERT_EQ(left.code, 0) << left.out << left.err;
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"Images/photo.jpg", "mystery.zzq"}));
  EXPECT_NE(left.out.find("1 unmatched left in place"), std::string::npos) << left.out;
  // The same home and root without the flag: the already tidied photo stays put, and the unmatched
  // file now goes to Unsorted.
  Outcome gathered = RunCli(home.path(), {"--tidy", root, "--apply"});
  ASSERT_EQ(gathered.code, 0) << gathered.out << gathered.err;
  EXPECT_EQ(Tree(root),
            (std::vector<std::string>{"Images/photo.jpg", "Unsorted/mystery.zzq"}));
}

TEST(CliTest, FolderNamesFollowTheSystemLanguage) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/photo.jpg", "jpeg");
  // No run here applies, so the root is unchanged between runs and each plan can be compared on
  // its own.
  Outcome zh = RunCli(home.path(), {"--tidy", root}, {{"LANG", "zh_CN.UTF-8"}});
  EXPECT_NE(zh.out.find("图片/photo.jpg"), std::string::npos) << zh.out;
  Outcome en = RunCli(home.path(), {"--tidy", root}, {{"LANG", "en_US.UTF-8"}});
  EXPECT_NE(en.out.find("Images/photo.jpg"), std::string::npos) << en.out;
  // A setting still wins over the system.
  WriteConfig(home.path(), "folder_locale = \"en\"\n");
  // LC_ALL is set on top of LANG=C.UTF-8 and, by POSIX rules, takes precedence over it. The
  // config's folder_locale must still beat both.
  Outcome set = RunCli(home.path(), {"--tidy", root}, {{"LC_ALL", "zh_CN.UTF-8"}});
  EXPECT_NE(set.out.find("Images/photo.jpg"), std::string::npos) << set.out;
}

TEST(CliTest, JsonApplyPrintsOneDocument) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/photo.jpg", "jpeg");
  Outcome run = RunCli(home.path(), {"--tidy", root, "--json", "--apply"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // With exceptions turned off, any text that is not a single JSON document parses as discarded.
  // Stray lines before or after the document therefore fail the next assertion.
  Json doc = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  EXPECT_EQ(doc["plan"]["operations"].size(), 1u);
  EXPECT_EQ(doc["execute"]["succeeded"], 1);
  // The undo hint goes to standard error so that standard output holds nothing but the document.
  EXPECT_NE(run.err.find("Undo with:"), std::string::npos) << run.err;

  Outcome history = RunCli(home.path(), {"--history", "--json"});
  ASSERT_EQ(history.code, 0) << history.err;
  Json page = Json::parse(history.out, nullptr, false);
  ASSERT_FALSE(page.is_discarded()) << history.out;
  EXPECT_EQ(page["total"], 1);
  // The task ID printed by the apply must be the one stored in the history.
  EXPECT_EQ(page["items"][0]["id"], doc["execute"]["taskId"]);
}

// A file name that is not UTF-8 is written the way the bridge writes it
// rather than aborting the whole document.
TEST(CliTest, JsonKeepsNamesThatAreNotUTF8) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  // The single byte \xe9 does not form valid UTF-8 on its own, so the name cannot go into JSON as
  // it is.
  WriteFile(root + "/caf\xe9.jpg", "jpeg");
  Outcome run = RunCli(home.path(), {"--tidy", root, "--json"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(R"("sourceRel": "caf\udce9.jpg")"), std::string::npos) << run.out;
  // Read back the way the interface's transport reads it: the original bytes.
  shell::Json doc;
  shell::WireParseError error;
  ASSERT_TRUE(shell::ParseWire(run.out, doc, error)) << error.message;
  ASSERT_EQ(doc["plan"]["operations"].size(), 1u) << run.out;
  // ParseWire turns the escape back into the single raw byte, so the name compares equal to the
  // one on disk.
  EXPECT_EQ(doc["plan"]["operations"][0]["sourceRel"], "caf\xe9.jpg");
}

// The history of a folder whose name is not UTF-8 is written the way the
// bridge writes it.
TEST(CliTest, HistoryJsonKeepsRootsThatAreNotUTF8) {
  testutil::TempDir home, work;
  // The root folder's own name carries the non-UTF-8 byte, so it reaches the history as the
  // recorded source root.
  const std::string root = work.Path("Down\xe9");
  WriteFile(root + "/photo.jpg", "jpeg");
  Outcome run = RunCli(home.path(), {"--tidy", root, "--apply"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  Outcome history = RunCli(home.path(), {"--history", "--json"});
  ASSERT_EQ(history.code, 0) << history.err;
  EXPECT_NE(history.out.find(R"(Down\udce9")"), std::string::npos) << history.out;
  shell::Json page;
  shell::WireParseError error;
  ASSERT_TRUE(shell::ParseWire(history.out, page, error)) << error.message;
  // The whole root path, byte for byte, comes back through ParseWire.
  EXPECT_EQ(page["items"][0]["sourceRoot"], root);
}

// With the home's file system full before the run, the tidy stops before
// moving anything and says where the room is missing.
TEST(CliTest, FullHomeBeforeTheRun) {
  testutil::TempDir home, work, io;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/photo.jpg", "jpeg");
  const std::string err_path = io.Path("err");
  // The lambda runs in a child with home.path() and "size=256k" handed to InChildWithTmpfs; its
  // return value or the exec'd program's exit status comes back as code.
  const int code = testutil::InChildWithTmpfs(home.path(), "size=256k", [&]() -> int {
    // O_CLOEXEC keeps the fill descriptor out of the program started by execve.
    int fill = open((home.path() + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string chunk(4096, 'x');
    // 4096-byte chunks are written until a write fails, which leaves the file system with no room.
    // If open fails, the loop does not run.
    while (fill >= 0 && write(fill, chunk.data(), chunk.size()) > 0) {
    }
    // The error file lives in io, outside home, so it can still be written when home is full.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    // 78 marks a failed redirection in the child, 79 a failed exec; neither can be mistaken for
    // the expected exit code 1.
    if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) {
      return 78;
    }
    // Only HOME and LANG are passed, with no PATH, and the binary is run by its full path.
    const std::string env_home = "HOME=" + home.path();
    char* envp[] = {const_cast<char*>(env_home.c_str()), const_cast<char*>("LANG=C.UTF-8"),
                    nullptr};
    char* argv[] = {const_cast<char*>(LARKSPUR_BINARY), const_cast<char*>("--tidy"),
                    const_cast<char*>(root.c_str()), const_cast<char*>("--apply"), nullptr};
    execve(LARKSPUR_BINARY, argv, envp);
    return 79;
  });
  // kNoMount means the small file system could not be set up, so the test is skipped rather than
  // failed.
  if (code == testutil::kNoMount) {
    GTEST_SKIP() << "cannot mount a small file system here (no user or mount namespace)";
  }
  EXPECT_EQ(code, 1);
  // The message must match exactly and name the data folder with ~, not the full path.
  EXPECT_EQ(testutil::ReadFile(err_path), "larkspur: no space left in ~/.larkspur\n");
  // The photo must be unmoved and unchanged: the run stopped before any operation.
  EXPECT_EQ(testutil::ReadFile(root + "/photo.jpg"), "jpeg");
}

TEST(CliTest, DiagnosticsOnlyWhenVerbose) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/photo.jpg", "jpeg");
  Outcome quiet = RunCli(home.path(), {"--tidy", root});
  EXPECT_EQ(quiet.err.find("[scan]"), std::string::npos) << quiet.err;
  Outcome verbose = RunCli(home.path(), {"--tidy", root, "--verbose"});
  EXPECT_NE(verbose.err.find("[scan] TidyScan called"), std::string::npos) << verbose.err;
}

TEST(CliTest, SavedPageStaysBesideItsFilesFolder) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  // Without --recursive, the page and its _files folder are expected to stay at the top level
  // together, while notes.pdf still moves.
  WriteFile(root + "/Recipe.html", "<html></html>");
  WriteFile(root + "/Recipe_files/photo.png", "png");
  WriteFile(root + "/notes.pdf", "pdf");
  Outcome run = RunCli(home.path(), {"--tidy", root, "--apply"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"Documents/notes.pdf", "Recipe.html",
                                                  "Recipe_files/photo.png"}));
}

// Every file and folder under root, files with their content.
std::vector<std::string> TreeWithContent(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(e.path(), root).string();
    if (e.is_regular_file()) line += " = " + testutil::ReadFile(e.path().string());
    if (e.is_directory()) line += "/";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CliTest, FoldersThatHoldOneThingMoveWholeAndUndoExactly) {
  for (const char* mode : {"", "type_first"}) {
    SCOPED_TRACE(mode);
    testutil::TempDir home, work;
    WriteConfig(home.path(), std::string("tidy_mode = \"") + mode + "\"\n");
    const std::string root = work.Path("Downloads");
    for (const char* rel :
         {"stuff/Blue Hour/01 - Intro.flac", "stuff/Blue Hour/02 - Night.flac",
          "stuff/Blue Hour/CD2/01 - Intro.flac", "stuff/notes.pdf", "drop/tool/Makefile",
          "drop/tool/src/main.c", "drop/readme.pdf", "web/Recipe.html",
          "web/Recipe_files/a.png", "web/y.pdf", "kept/tool/Makefile"}) {
      // Each file holds its own path, so none of them are duplicates of each other, even the two
      // "01 - Intro.flac" files.
      WriteFile(root + "/" + rel, rel);
    }
    WriteFile(root + "/stuff/Blue Hour/cover.jpg", "cover");
    // A project with a version-control folder the scan does not list
    // cannot move file by file: it stays.
    WriteFile(root + "/kept/tool/.git/HEAD", "ref");
    WriteFile(root + "/kept/x.pdf", "x");
    // This snapshot is taken before any run and is compared after undo.
    const std::vector<std::string> before = TreeWithContent(root);

    // The plan shows the album as one line; its files only with --verbose.
    Outcome plan = RunCli(home.path(), {"--tidy", root, "--recursive"});
    // The 4 files are 01 and 02, CD2/01 and cover.jpg. The cover image counts as part of the album
    // folder rather than going to Images.
    EXPECT_NE(plan.out.find("  stuff/Blue Hour/  ->  Audio/Blue Hour/  (4 files, moved as one "
                            "folder)\n"),
              std::string::npos)
        << plan.out;
    EXPECT_EQ(plan.out.find("Intro.flac"), std::string::npos) << plan.out;
    Outcome verbose = RunCli(home.path(), {"--tidy", root, "--recursive", "--verbose"});
    EXPECT_NE(verbose.out.find("    stuff/Blue Hour/CD2/01 - Intro.flac  ->  Audio/Blue "
                               "Hour/CD2/01 - Intro.flac  [unit:stuff/Blue Hour]\n"),
              std::string::npos)
        << verbose.out;

    Outcome run = RunCli(home.path(), {"--tidy", root, "--recursive", "--apply"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // Only the type_first mode puts the project under a type folder; the default mode keeps the
    // name "tool" at the top.
    const std::string project =
        std::string(mode) == "type_first" ? "Source Code/tool/" : "tool/";
    std::vector<std::string> want = {
        "Audio/Blue Hour/01 - Intro.flac",
        "Audio/Blue Hour/02 - Night.flac",
        "Audio/Blue Hour/CD2/01 - Intro.flac",
        "Audio/Blue Hour/cover.jpg",
        "Documents/notes.pdf",
        "Documents/readme.pdf",
        "Documents/x.pdf",
        "Documents/y.pdf",
        "Web Pages/Recipe.html",
        "Web Pages/Recipe_files/a.png",
        "kept/tool/.git/HEAD",
        "kept/tool/Makefile",
        project + "Makefile",
        project + "src/main.c",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tree(root), want) << run.out;
    // The folders the album, the project and the page left are gone.
    for (const char* gone : {"stuff/Blue Hour", "drop/tool", "web/Recipe_files"}) {
      EXPECT_FALSE(Exists(root + "/" + gone)) << gone;
    }
    Outcome second = RunCli(home.path(), {"--tidy", root, "--recursive"});
    EXPECT_NE(second.out.find("Nothing to tidy."), std::string::npos) << second.out;

    // The task ID runs from just after "--undo " to the end of its line, as in the duplicates
    // test.
    std::string id = run.out.substr(run.out.find("--undo ") + 7);
    id = id.substr(0, id.find('\n'));
    Outcome undo = RunCli(home.path(), {"--undo", id});
    EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
    // Undo must bring back every file with its content and every folder, empty ones included,
    // exactly as before.
    EXPECT_EQ(TreeWithContent(root), before);
  }
}

TEST(CliTest, UnreadableSubfolderIsLeftOutAndNamed) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/photo.jpg", "jpeg");
  WriteFile(root + "/private/secret.pdf", "pdf");
  WriteFile(root + "/open/notes.pdf", "pdf");
  // Mode 0 leaves the folder with no read or search permission for its owner.
  ASSERT_EQ(::chmod((root + "/private").c_str(), 0), 0);
  // Root reads every folder: the run drops the capabilities that allow it.
  const std::vector<std::string> wrapper =
      ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv",
                                                  "--inh-caps=-dac_override,-dac_read_search",
                                                  "--bounding-set=-dac_override,-dac_read_search"}
                       : std::vector<std::string>{};
  // Without the wrapper, a run as root would read the folder anyway and the test would see no
  // folder left out.
  Outcome run =
      RunCli(home.path(), {"--tidy", root, "--recursive", "--apply"}, {}, wrapper);
  ::chmod((root + "/private").c_str(), 0700);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Left out, cannot be read: private/\n"), std::string::npos) << run.out;
  // The count of unreadable folders is part of the summary line as well as the per-folder line.
  EXPECT_NE(run.out.find(", 1 folders that cannot be read left out."), std::string::npos)
      << run.out;
  // An unreadable folder must not be counted among the files in use.
  EXPECT_EQ(run.out.find("in use left in place"), std::string::npos) << run.out;
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"Documents/notes.pdf", "Images/photo.jpg",
                                                  "private/secret.pdf"}));
}

TEST(CliTest, FilesInUseStayAndAreListedWhenVerbose) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  // A partial download marks both itself and the final name, ubuntu.iso, as in use. ubuntu.iso is
  // an empty file here.
  WriteFile(root + "/ubuntu.iso.part", "half an image");
  WriteFile(root + "/ubuntu.iso", "");
  WriteFile(root + "/~$Thesis.docx", "lock");
  WriteFile(root + "/photo.jpg", "jpeg");
  Outcome run = RunCli(home.path(), {"--tidy", root, "--apply", "--verbose"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"Images/photo.jpg", "ubuntu.iso",
                                                  "ubuntu.iso.part", "~$Thesis.docx"}));
  for (const char* line : {"In use, left in place: ubuntu.iso  (download in progress)\n",
                           "In use, left in place: ubuntu.iso.part  (download in progress)\n",
                           "In use, left in place: ~$Thesis.docx  (lock file of an open "
                           "document)\n",
                           "3 in use left in place", "1 moved, 0 duplicate copies to the Trash, "
                           "0 failed, 0 skipped"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // Without --verbose, the files in use are not listed one by one, even in a plan.
  Outcome quiet = RunCli(home.path(), {"--tidy", root});
  EXPECT_EQ(quiet.out.find("In use, left in place"), std::string::npos) << quiet.out;
}

TEST(CliTest, HiddenFilesOnNeverReachSettingsOrData) {
  testutil::TempDir home;
  // With hidden files included and the home itself as the root, every dot folder is reached by the
  // scan.
  WriteConfig(home.path(), "include_hidden = true\n");
  for (const char* rel : {".ssh/id_ed25519", ".config/app/settings.ini", ".cache/thumb.png",
                          ".local/share/Trash/files/old.pdf", ".local/state/app/log.txt",
                          "photo.jpg"}) {
    WriteFile(home.Path(rel), rel);
  }
  Outcome run = RunCli(home.path(), {"--tidy", home.path(), "--recursive", "--apply"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  std::vector<std::string> tree = Tree(home.path());
  for (const char* rel : {".ssh/id_ed25519", ".config/app/settings.ini", ".cache/thumb.png",
                          ".local/share/Trash/files/old.pdf", ".local/state/app/log.txt",
                          ".larkspur/config.toml"}) {
    EXPECT_NE(std::find(tree.begin(), tree.end(), rel), tree.end()) << rel << "\n" << run.out;
  }
  EXPECT_NE(std::find(tree.begin(), tree.end(), "Images/photo.jpg"), tree.end()) << run.out;
  // Only the photo counts as moved; the hidden files are not counted in the summary.
  EXPECT_NE(run.out.find("Done: 1 moved"), std::string::npos) << run.out;
}

TEST(CliTest, ControlCharactersInNamesArePrintedEscaped) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  struct Case {
    std::string name, shown;
  };
  // Each name holds control bytes (newline, escape, bell, carriage return, and a C1 byte written
  // as its two UTF-8 bytes), and each is expected quoted with that byte escaped.
  const std::vector<Case> kCases = {
      {"line\nbreak.pdf", "\"line\\nbreak.pdf\""},
      {"title\x1b]0;owned\x07.jpg", "\"title\\x1b]0;owned\\a.jpg\""},
      {"over\rwrite.mp3", "\"over\\rwrite.mp3\""},
      {"csi\xc2\x9b" "2J.png", "\"csi\\u009b2J.png\""},
  };
  for (const Case& c : kCases) WriteFile(root + "/" + c.name, "x");
  Outcome run = RunCli(home.path(), {"--tidy", root});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  for (const Case& c : kCases) {
    EXPECT_NE(run.out.find("  " + c.shown + "  ->  "), std::string::npos) << c.shown << "\n"
                                                                          << run.out;
  }
  // Newline is not in this list because every output line ends with one.
  for (char bad : {'\x1b', '\r', '\x07'}) {
    EXPECT_EQ(run.out.find(bad), std::string::npos) << int(bad) << "\n" << run.out;
  }
}

TEST(CliTest, TrashDuplicatesExplainsWhenDetectionIsOff) {
  testutil::TempDir home, work;
  const std::string root = work.Path("Downloads");
  WriteFile(root + "/report.pdf", "same");
  WriteFile(root + "/report (1).pdf", "same");
  // No config is written, so the defaults apply; the run only plans and the flag must explain why
  // nothing will be trashed.
  Outcome run = RunCli(home.path(), {"--tidy", root, "--trash-duplicates"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The hint names the config file with the home's full path.
  EXPECT_NE(run.out.find("--trash-duplicates sends nothing to the Trash: duplicate detection is "
                         "off (duplicate_policy = \"keep_all\"). To look for copies, set "
                         "duplicate_policy = \"keep\" or \"delete\" in " +
                         home.path() + "/.larkspur/config.toml"),
            std::string::npos)
      << run.out;
}

// Whatever the mode, the data directory ends private: folders 0700, files
// 0600, also those an older version left readable to others.
TEST(CliTest, DataDirectoryIsPrivateInEveryMode) {
  testutil::TempDir work;
  WriteFile(work.Path("a.txt"), "x");
  // Each mode gets a fresh home whose data folder starts out with group and other permission bits
  // set.
  const std::vector<std::vector<std::string>> kModes = {
      {"--history"}, {"--tidy", work.path()}, {"--serve"}};
  for (const auto& args : kModes) {
    testutil::TempDir home;
    const std::string data = home.Path(".larkspur");
    WriteConfig(home.path(), "locale = \"en\"\n");
    WriteFile(data + "/logs/larkspur.log", "old\n");
    WriteFile(data + "/history.db", "");
    for (const char* rel : {"", "/logs"}) ASSERT_EQ(chmod((data + rel).c_str(), 0755), 0);
    for (const char* rel : {"/config.toml", "/logs/larkspur.log", "/history.db"}) {
      ASSERT_EQ(chmod((data + rel).c_str(), 0644), 0);
    }
    // --serve does not exit on its own, so it runs as a server that is started, checked for a port
    // and stopped.
    if (args[0] == "--serve") {
      ServeProcess server(home.path());
      EXPECT_GT(server.port(), 0);
      server.Stop();
    } else {
      Outcome o = RunCli(home.path(), args);
      EXPECT_EQ(o.code, 0) << args[0] << ": " << o.err;
    }
    std::vector<std::string> open;
    struct stat st {};
    // Mask 077 picks out any group or other permission bit; the data folder itself is checked as
    // well as everything under it.
    if (stat(data.c_str(), &st) == 0 && (st.st_mode & 077) != 0) open.push_back(".larkspur");
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      // stat follows symlinks, so they are skipped rather than judged by their targets.
      if (e.is_symlink()) continue;
      if (stat(e.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        open.push_back(fs::relative(e.path(), data).string());
      }
    }
    EXPECT_TRUE(open.empty()) << args[0] << ": readable by others: " << ::testing::PrintToString(open);
  }
}

TEST(CliTest, BadInputIsExplained) {
  testutil::TempDir home, work;
  WriteFile(work.Path("file.txt"), "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Usage errors exit with 2 and problems met while running exit with 1; in every case the message
  // goes to standard error and standard output stays empty.
  for (const Case& c : std::vector<Case>{
           {{"--tidy", work.Path("file.txt")}, 1,
            "cannot tidy " + work.Path("file.txt") + ": not a folder"},
           {{"--tidy", work.Path("missing")}, 1,
            "cannot tidy " + work.Path("missing") + ": no such folder"},
           {{"--history", "extra"}, 2, "unexpected argument extra"},
           {{"--serve", "--port", "abc"}, 2, "port number from 1 to 65535, not \"abc\""},
           {{"--undo", ""}, 2, "--undo needs a task ID"},
           {{"--undo", "nope"}, 1, "nope"},
       }) {
    Outcome o = RunCli(home.path(), c.args);
    EXPECT_EQ(o.code, c.code) << c.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << c.err;
  }
}

}  // namespace
}  // namespace larkspur::e2e
