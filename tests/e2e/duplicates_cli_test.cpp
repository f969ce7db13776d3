// `larkspur --duplicates` as a user runs it: the program started with a
// temporary HOME, its output, exit code and the untouched folder checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace larkspur::e2e {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFile;

// Result of one run. code is the exit status, or -1 when the program ended by a signal or could
// not be started. out and err hold everything it wrote to stdout and stderr.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the binary with args and waits for it to end. Its stdin comes from /dev/null, and its
// stdout and stderr go to files in a fresh temporary folder, which are read back afterwards. The
// child's environment holds only HOME, LANG and, if the test process has one, PATH, so no other
// variable from the caller reaches it.
Outcome RunLarkspur(const std::string& home, const std::vector<std::string>& args) {
  testutil::TempDir io;
  const std::string out_path = io.Path("out"), err_path = io.Path("err");
  // posix_spawn runs argv[0] as a path without searching PATH, so LARKSPUR_BINARY must name the
  // binary's location.
  std::vector<std::string> argv_s = {LARKSPUR_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_s's strings, so argv_s must stay alive and unchanged until
  // posix_spawn returns; the same holds for env_s and envp.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A fixed locale keeps the text that the test compares byte for byte independent of the caller's
  // settings.
  std::vector<std::string> env_s = {"HOME=" + home, "LANG=C.UTF-8"};
  if (const char* path = getenv("PATH")) env_s.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child before exec: fd 0 is reopened read-only on /dev/null, and
  // fds 1 and 2 are created or truncated with mode 0600.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Outcome o;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The test is marked failed but not stopped. The returned Outcome keeps code -1 and empty text,
  // so the caller's ASSERT_EQ(code, 0) ends the test.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return o;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = testutil::ReadFile(out_path);
  o.err = testutil::ReadFile(err_path);
  return o;
}

// Lists every entry under root, folders included, as paths relative to root. The list is sorted so
// that two listings of the same tree compare equal whatever order the iterator used.
std::vector<std::string> Files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Photos and its copy, a file copied into Photos' parent, and a near copy.
void MakeTree(const std::string& root) {
  // Both folders get the same two files, a 12-byte trip/beach.jpg and a 5-byte cat.jpg: 17 bytes
  // in 2 files, the folder set the text output reports.
  for (const char* dir : {"Photos", "Photos (copy)"}) {
    WriteFile(root + "/" + dir + "/trip/beach.jpg", "sand and sea");
    WriteFile(root + "/" + dir + "/cat.jpg", "a cat");
  }
  WriteFile(root + "/beach.jpg", "sand and sea");
  // Other holds a copy of cat.jpg, but dog.jpg keeps Other from matching Photos as a folder.
  WriteFile(root + "/Other/cat.jpg", "a cat");
  WriteFile(root + "/Other/dog.jpg", "a dog");
  WriteFile(root + "/notes.txt", "notes");
  WriteFile(root + "/notes (1).txt", "notes");
  // Every file and folder gets mtime 1000, so no entry's time depends on when the test ran.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    testutil::SetMtime(e.path().string(), 1000);
  }
}

TEST(DuplicatesCliTest, ListsFoldersThenFilesAndMovesNothing) {
  testutil::TempDir home, work;
  // The config goes in the temporary HOME, so only this setting and the program's defaults apply.
  WriteFile(home.Path(".larkspur/config.toml"), "duplicate_keep = \"clean_name\"\n");
  const std::string root = work.Path("Pictures");
  MakeTree(root);
  const std::vector<std::string> before = Files(root);

  Outcome text = RunLarkspur(home.path(), {"--duplicates", root});
  ASSERT_EQ(text.code, 0) << text.err;
  const std::string p = root + "/";
  // Files inside Photos (copy) show up only through the folder set, not again among the files. The
  // totals are 4 extra copies: the folder (17), beach.jpg (12), Other/cat.jpg (5) and notes
  // (1).txt (5), for 17+12+5+5 = 39 bytes. With clean_name, Photos comes before Photos (copy) and
  // notes.txt before notes (1).txt.
  EXPECT_EQ(text.out,
            "Duplicate folders:\n\n"
            "17 bytes, 2 files, 2 copies\n"
            "  " +
                p +
                "Photos/\n"
                "  " +
                p +
                "Photos (copy)/\n\n"
                "Duplicate files:\n\n"
                "12 bytes, 2 copies\n"
                "  " +
                p +
                "Photos/trip/beach.jpg\n"
                "  " +
                p +
                "beach.jpg\n\n"
                "5 bytes, 2 copies\n"
                "  " +
                p +
                "Photos/cat.jpg\n"
                "  " +
                p +
                "Other/cat.jpg\n\n"
                "5 bytes, 2 copies\n"
                "  " +
                p +
                "notes.txt\n"
                "  " +
                p +
                "notes (1).txt\n\n"
                "4 extra copies; removing them would free 39 bytes. The first of each "
                "set is the "
                "one a tidy keeps.\n");

  // This is the same scan as JSON with --min-size 6: only the 17-byte folder set and the 12-byte
  // beach set reach that size.
  Outcome json =
      RunLarkspur(home.path(), {"--duplicates", root, "--json", "--min-size", "6"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["folders"].size(), 1u);
  EXPECT_EQ(doc["folders"][0]["kind"], "folder");
  EXPECT_EQ(doc["folders"][0]["size"], 17);
  EXPECT_EQ(doc["folders"][0]["files"], 2);
  // Copy index 1 is the second entry in the same order the text listing shows. Folder copies carry
  // relative_path, while file copies carry a full path.
  EXPECT_EQ(doc["folders"][0]["copies"][1]["relative_path"], "Photos (copy)");
  // The 5-byte sets are under --min-size 6.
  ASSERT_EQ(doc["files"].size(), 1u);
  EXPECT_EQ(doc["files"][0]["copies"][1]["path"], p + "beach.jpg");

  // After two scans the sorted listing matches the one taken before them.
  EXPECT_EQ(Files(root), before);
}

// With duplicate_policy delete, a recursive tidy plans the whole folder copy as one entry.
// Applying it moves that folder into the Trash under the temporary HOME, and undo restores it
// whole.
TEST(DuplicatesCliTest, RecursiveTidyTrashesAFolderCopyWhole) {
  testutil::TempDir home, work;
  WriteFile(home.Path(".larkspur/config.toml"),
            "duplicate_policy = \"delete\"\nduplicate_keep = \"clean_name\"\n");
  const std::string root = work.Path("Pictures");
  MakeTree(root);
  Outcome plan = RunLarkspur(home.path(), {"--tidy", root, "--recursive"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_NE(plan.out.find("  Photos (copy)  (copy of Photos/)\n"), std::string::npos)
      << plan.out;
  // Nothing inside the copy is planned by itself.
  EXPECT_EQ(plan.out.find("Photos (copy)/"), std::string::npos) << plan.out;

  Outcome run = RunLarkspur(home.path(), {"--tidy", root, "--recursive", "--apply"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(root + "/Photos (copy)"));
  EXPECT_TRUE(
      fs::exists(home.Path(".local/share/Trash/files/Photos (copy)/trip/beach.jpg")));

  // Undo brings the copy back whole; only the three copied files stay in
  // the Trash.
  std::string id = run.out.substr(run.out.find("--undo ") + 7);
  // Cuts the id at the end of its line, so only the token printed after "--undo " is passed back.
  id = id.substr(0, id.find('\n'));
  Outcome undo = RunLarkspur(home.path(), {"--undo", id});
  EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
  EXPECT_NE(
      undo.out.find("\n3 duplicate copies that the run sent to the Trash stay there"),
      std::string::npos)
      << undo.out;
  // The folder is back in place with its contents and is no longer in the Trash.
  EXPECT_TRUE(fs::exists(root + "/Photos (copy)/trip/beach.jpg"));
  EXPECT_FALSE(fs::exists(home.Path(".local/share/Trash/files/Photos (copy)")));
}

// Files with the same name but different contents (a/x.txt, b/x.txt) are not duplicates, and two
// empty files are not reported either.
TEST(DuplicatesCliTest, NoDuplicates) {
  testutil::TempDir home, work;
  WriteFile(work.Path("a/x.txt"), "one");
  WriteFile(work.Path("b/x.txt"), "two");
  WriteFile(work.Path("e1"), "");
  WriteFile(work.Path("e2"), "");
  Outcome o = RunLarkspur(home.path(), {"--duplicates", work.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No duplicates.\n");
}

// Usage mistakes exit with 2 and problems with the given path exit with 1. In both cases the
// message goes to stderr and nothing is written to stdout.
TEST(DuplicatesCliTest, BadInputIsExplained) {
  testutil::TempDir home, work;
  WriteFile(work.Path("file.txt"), "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"--duplicates"}, 2, "--duplicates needs at least one folder"},
           {{"--duplicates", work.path(), "--min-size"}, 2, "--min-size needs a size"},
           {{"--duplicates", work.path(), "--min-size", "ten"}, 2, "not \"ten\""},
           {{"--duplicates", work.path(), "--min-size", "-5"}, 2, "not \"-5\""},
           {{"--duplicates", work.path(), "--fast"}, 2, "unexpected argument --fast"},
           {{"--duplicates", work.Path("missing")},
            1,
            "cannot look for duplicates in " + work.Path("missing") + ": no such folder"},
           {{"--duplicates", work.Path("file.txt")},
            1,
            "cannot look for duplicates in " + work.Path("file.txt") + ": not a folder"},
       }) {
    // Each case is a separate run with the same empty HOME.
    Outcome o = RunLarkspur(home.path(), c.args);
    EXPECT_EQ(o.code, c.code) << c.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << c.err;
  }
}

}  // namespace
}  // namespace larkspur::e2e
