// The AI tidy through the bound methods, against the cloud stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/login.h"
#include "internal/api/session.h"
#include "internal/app/app.h"
#include "internal/app/tidy.h"
#include "internal/appevent/appevent.h"
#include "internal/testutil/testutil.h"
#include "tests/cloud/cloudstub.h"

namespace larkspur::app {
namespace {

using cloudstub::AIReply;
using cloudstub::CloudStub;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The one gateway key: SetUp registers it with stub_ and saves it as LarkAPIKey, and chat requests
// are checked to carry it as a Bearer token.
constexpr const char* kKey = "sk-local-gateway";

// One event as the listener received it: its name and its payload.
struct Event {
  std::string name;
  Json data;
};

// Collects every emitted event.
class Events {
 public:
  // Each event is appended under mu_ and every waiter is woken. The handle lets the destructor
  // detach, so the callback cannot run on a destroyed object.
  Events() {
    handle_ = appevent::Attach([this](const std::string& name, const Json& data) {
      std::lock_guard lock(mu_);
      list_.push_back({name, data});
      cv_.notify_all();
    });
  }
  ~Events() { appevent::Detach(handle_); }
  // Waits for the first event called name; null data when none came.
  Json Wait(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    Json out;
    // The predicate rescans the whole list on every wake, so an event that came before Wait was
    // called is still found, and it is always the first match, not the latest. On timeout, out
    // stays null.
    cv_.wait_for(lock, limit, [&] {
      for (const Event& e : list_)
        if (e.name == name) return (out = e.data), true;
      return false;
    });
    return out;
  }
  // Returns a snapshot of every matching event in arrival order, without waiting; callers wait for
  // a completion event first, so the events they count have already arrived.
  std::vector<Event> Named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const Event& e : list_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> list_;
  // The listener id from Attach, needed again by Detach.
  int handle_ = 0;
};

// A reply that stub_ sends after delay_ms milliseconds; the tests use the delay to keep a run in
// flight while they start, cancel or restart it.
AIReply Text(std::string text, int delay_ms = 0) {
  AIReply r;
  r.text = std::move(text);
  r.delay_ms = delay_ms;
  return r;
}

// {"suggestions":[...]} for (file name, folder) pairs.
std::string Suggest(std::vector<std::pair<std::string, std::string>> items) {
  Json list = Json::array();
  for (const auto& [name, folder] : items) {
    // Each file is referred to through the {{id:name}} form. Every suggestion gets the same
    // confidence and the reason "because", which the tests compare against.
    list.push_back({{"fileId", "{{id:" + name + "}}"},
                    {"folder", folder},
                    {"confidence", 0.9},
                    {"reason", "because"}});
  }
  // An empty groups array is always sent alongside the suggestions.
  return Json{{"groups", Json::array()}, {"suggestions", list}}.dump();
}

// Each test gets a fresh home, folder, server, config, listener, App and registry. Members are
// destroyed in reverse order, so app_ (whose destructor cancels and waits for AI runs) goes before
// events_ and stub_, and a run ending during teardown still has both.
class AITidyTest : public testing::Test {
 protected:
  // stub_ must be listening before its BaseURL goes into the saved config, and App binds last,
  // once the config it reads is on disk.
  void SetUp() override {
    ASSERT_GT(stub_.Start(), 0);
    stub_.AddGatewayKey(kKey);
    cfg_ = config::Defaults();
    cfg_.Locale = "en";
    cfg_.LarkAPIURL = stub_.BaseURL();
    cfg_.LarkAPIKey = kKey;
    ASSERT_TRUE(config::Save(cfg_).ok());
    // Of the four files, photo.jpg is the one a rule places; the other three are left for the AI.
    // Each file holds its own name, so no two have the same content.
    for (const char* name : {"photo.jpg", "report.qqq", "misc.zzz", "other.zzz"})
      testutil::WriteFile(dir_.Path(name), name);
    app_.Bind(registry_);
  }
  // A run still in flight ends before the members it reports to are destroyed.
  void TearDown() override { app_.WaitAIRuns(); }

  // The change is applied to the fixture's copy, so later changes in the same test build on
  // earlier ones.
  void SetConfig(const std::function<void(config::Config&)>& change) {
    change(cfg_);
    ASSERT_TRUE(config::Save(cfg_).ok());
  }
  // Methods are found under the "app.App." prefix. An unbound name records a failure and returns a
  // default CallResult, which the caller's kind check then rejects.
  shell::CallResult Call(const char* name, Json args) {
    const shell::Registry::Method* m = registry_.Find(std::string("app.App.") + name);
    if (m == nullptr) {
      ADD_FAILURE() << "not bound: " << name;
      return {};
    }
    return registry_.Call(*m, args);
  }
  // Arguments are positional: the folder, then recursive set to false.
  shell::CallResult StartAI() { return Call("TidyAI", Json::array({dir_.path(), false})); }
  // Polls every 5 ms for up to 10 s; the final check runs after the loop, so a count reached right
  // at the deadline still passes.
  bool WaitRequests(int n) {
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (stub_.Count("POST", "/v1/chat/completions") < n && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return stub_.Count("POST", "/v1/chat/completions") >= n;
  }
  // Keys operations by source path; a later operation with the same source replaces an earlier
  // one.
  static std::map<std::string, Json> BySource(const Json& ops) {
    std::map<std::string, Json> out;
    for (const Json& op : ops) out[op["sourceRel"].get<std::string>()] = op;
    return out;
  }

  testutil::ScopedHome home_;
  testutil::TempDir dir_;
  CloudStub stub_;
  config::Config cfg_;
  Events events_;
  App app_;
  shell::Registry registry_;
};

// The three suggestions cover three cases: a lowercase folder that comes back as "Documents", a
// path that climbs out of the root and is refused (so the file goes to Unsorted), and a file a
// rule already placed, whose advice is ignored.
TEST_F(AITidyTest, SuggestionsStreamAndTheRestGoesToUnsorted) {
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "documents"},
                                   {"misc.zzz", "../../etc"},
                                   {"photo.jpg", "Music"}})));
  shell::CallResult res = StartAI();
  ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << res.error;
  EXPECT_EQ(res.value, 3);  // files no rule placed

  // count is the one accepted suggestion; ops also holds the refused misc.zzz and the
  // never-suggested other.zzz, both sent to Unsorted.
  Json done = events_.Wait("tidy:ai:done");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["root"], dir_.path());
  EXPECT_EQ(done["count"], 1);
  std::map<std::string, Json> ops = BySource(done["ops"]);
  ASSERT_EQ(ops.size(), 3u) << done.dump();
  EXPECT_EQ(ops["report.qqq"]["targetRel"], "Documents/report.qqq");
  EXPECT_EQ(ops["report.qqq"]["sourceType"], "ai");
  EXPECT_EQ(ops["report.qqq"]["reason"], "because");
  EXPECT_EQ(ops["misc.zzz"]["targetRel"], "Unsorted/misc.zzz");
  EXPECT_EQ(ops["misc.zzz"]["reason"], "fallback:unsorted");
  EXPECT_EQ(ops["other.zzz"]["sourceType"], "fallback");
  EXPECT_EQ(ops.count("photo.jpg"), 0u);  // placed by a rule: no AI advice taken
  EXPECT_FALSE(done.contains("adviceFailed"));

  // Only accepted AI moves stream as they come; fallback moves arrive only in the done event.
  std::vector<Event> streamed = events_.Named("tidy:ai:op");
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0].data["op"]["sourceRel"], "report.qqq");
  Json progress = events_.Wait("tidy:ai:progress");
  // Progress counts AI moves (one of one), not the three unplaced files.
  EXPECT_EQ(progress, Json({{"root", dir_.path()}, {"done", 1}, {"total", 1}}));
  bool logged = false;
  std::map<std::string, Json> keyed;  // the params of each log line, by key
  for (const Event& e : events_.Named("tidy:ai:log")) {
    EXPECT_EQ(e.data["root"], dir_.path());
    keyed[e.data["key"].get<std::string>()] = e.data["params"];
    logged = logged || e.data["message"] == "Move report.qqq to Documents";
    // An English session reads every line in English.
    std::string message = e.data["message"].get<std::string>();
    EXPECT_FALSE(std::any_of(message.begin(), message.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0xE3;
    })) << message;
  }
  EXPECT_TRUE(logged);
  // Each line names its text's key and values, for a page in another language.
  EXPECT_EQ(keyed["opTo"], Json({{"name", "report.qqq"}, {"folder", "Documents"}}));
  // working is counted over all four files, the rule-placed one included, while scanned's left is
  // the three unplaced ones, passed as a string.
  EXPECT_EQ(keyed["working"], Json({{"count", 4}}));
  EXPECT_EQ(keyed["start"], Json({{"folder", dir_.path()}}));
  EXPECT_EQ(keyed["scanned"]["left"], "3");
  EXPECT_TRUE(keyed.contains("finished"));
  EXPECT_TRUE(keyed.contains("unsorted"));
  Json notify = events_.Wait("tidy:notify");
  EXPECT_EQ(notify["title"], "AI Suggestions");
  EXPECT_THAT(notify["body"].get<std::string>(), HasSubstr("tidying 1 file "));

  // The request carried metadata only, the allowed names and the default model.
  ASSERT_EQ(stub_.Count("POST", "/v1/chat/completions"), 1);
  for (const cloudstub::Seen& s : stub_.Requests()) {
    if (s.path != "/v1/chat/completions") continue;
    Json body = Json::parse(s.body);
    EXPECT_EQ(body["model"], "lark-brisk");
    EXPECT_EQ(s.authorization, std::string("Bearer ") + kKey);
    EXPECT_THAT(body["messages"][0]["content"].get<std::string>(),
                HasSubstr("folder is one of: "));
    EXPECT_THAT(body["messages"][1]["content"].get<std::string>(),
                HasSubstr(R"("name":"photo.jpg","extension":)"));
  }
}

// Three models: one expected on the messages protocol, one on chat completions, and one on a
// server whose model list always answers 404, which must still fall back to chat completions.
TEST_F(AITidyTest, BothProtocolsAndAPlainOpenAIServer) {
  struct Case {
    const char* model;
    bool catalogue;  // false: the server has no model catalogue
    const char* path;
  };
  auto cases = std::to_array<Case>({
      {"lark-deep", true, "/v1/messages"},
      {"lark-brisk", true, "/v1/chat/completions"},
      {"qwen2.5-7b-instruct", false, "/v1/chat/completions"},
  });
  // Each iteration has its own Events, because the fixture's listener would keep returning the
  // first iteration's done event.
  for (const Case& c : cases) {
    // Reset drops the queued replies and the registered key, so the key is added again.
    stub_.Reset();
    stub_.AddGatewayKey(kKey);
    if (!c.catalogue) {
      cloudstub::Fault none;
      none.path = "/v1/models";
      none.status = 404;
      none.body = R"({"error":"not found"})";
      // A times of -1 makes the 404 answer every catalogue request, not just the first.
      none.times = -1;
      stub_.AddFault(none);
    }
    AIReply reply = Text(Suggest({{"report.qqq", "Documents"}}));
    // The reply is queued on the endpoint the case expects, so a request to the other one gets no
    // reply.
    std::string(c.path) == "/v1/messages" ? stub_.AddMessagesReply(reply)
                                          : stub_.AddChatReply(reply);
    SetConfig([&](config::Config& cfg) { cfg.TidyModel = c.model; });
    Events events;
    ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
    Json done = events.Wait("tidy:ai:done");
    ASSERT_FALSE(done.is_null()) << c.model;
    EXPECT_EQ(done["count"], 1) << c.model;
    EXPECT_EQ(BySource(done["ops"])["report.qqq"]["targetRel"], "Documents/report.qqq");
    EXPECT_EQ(stub_.Count("POST", c.path), 1) << c.model;
    // The run must end before the next Reset clears the server under it.
    app_.WaitAIRuns();
  }
}

// A 401 from the model turns into a finished run with no AI moves: all three unplaced files go to
// the fallback, with no error event and no notification.
TEST_F(AITidyTest, ModelFailureFallsBackToRules) {
  AIReply denied;
  denied.status = 401;
  denied.body = R"({"error":"bad key"})";
  stub_.AddChatReply(denied);
  SetConfig([](config::Config& cfg) { cfg.TidyModel = "lark-brisk"; });
  ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
  Json done = events_.Wait("tidy:ai:done");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["count"], 0);
  // adviceFailed carries the code the 401 maps to.
  EXPECT_EQ(done["adviceFailed"], "AI_INVALID_KEY");
  EXPECT_EQ(done["ops"].size(), 3u);
  for (const Json& op : done["ops"]) EXPECT_EQ(op["sourceType"], "fallback");
  bool fallback_logged = false;
  for (const Event& e : events_.Named("tidy:ai:log")) {
    // The window keeps its plan, so no fallback move is announced.
    EXPECT_NE(e.data["key"], "unsorted");
    if (e.data["message"] ==
        "AI suggestions failed; using the rules and local grouping") {
      fallback_logged = true;
      EXPECT_EQ(e.data["key"], "fallback");
      EXPECT_EQ(e.data["level"], "error");
      EXPECT_EQ(e.data["detail"], "AI_INVALID_KEY");
    }
  }
  EXPECT_TRUE(fallback_logged);
  EXPECT_TRUE(events_.Named("tidy:ai:error").empty());
  EXPECT_TRUE(events_.Named("tidy:notify").empty());
  EXPECT_EQ(stub_.Count("POST", "/v1/chat/completions"), 1);  // 401 is not retried
}

// With no key and no signed-in account, the run ends before any request: only an error event,
// never a done event.
TEST_F(AITidyTest, NoKeyAndNoAccountEndsWithAnError) {
  SetConfig([](config::Config& cfg) { cfg.LarkAPIKey.clear(); });
  ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
  Json err = events_.Wait("tidy:ai:error");
  EXPECT_EQ(err, Json({{"root", dir_.path()}, {"code", "AUTH_SESSION_EXPIRED"}}));
  EXPECT_TRUE(stub_.Requests().empty());
  EXPECT_TRUE(events_.Named("tidy:ai:done").empty());
}

// The first reply is held for 150 ms, so the second run starts while the first still waits on the
// model; only the second run's answer, Audio, may ever be reported.
TEST_F(AITidyTest, ASecondRunMakesTheFirstStale) {
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "Documents"}}), 150));
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "Audio"}})));
  ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
  ASSERT_TRUE(WaitRequests(1));  // the first run is talking to the model
  ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
  Json done = events_.Wait("tidy:ai:done");
  ASSERT_FALSE(done.is_null());
  // Waiting for both runs before reading the events also catches a late done or op from the first
  // run.
  app_.WaitAIRuns();
  std::vector<Event> all = events_.Named("tidy:ai:done");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(BySource(all[0].data["ops"])["report.qqq"]["targetRel"], "Audio/report.qqq");
  for (const Event& e : events_.Named("tidy:ai:op"))
    EXPECT_EQ(e.data["op"]["targetRel"], "Audio/report.qqq");
}

// The reply is held for 1000 ms, so finishing within 200 ms shows the cancel cut the pending
// request short instead of waiting for it; a cancelled run reports neither done nor error.
TEST_F(AITidyTest, CancelEndsTheRunPromptly) {
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "Documents"}}), 1000));
  ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
  ASSERT_TRUE(WaitRequests(1));
  Clock::time_point start = Clock::now();
  ASSERT_EQ(Call("TidyCancelAI", Json::array()).kind, shell::CallResult::Kind::kOk);
  app_.WaitAIRuns();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(events_.Named("tidy:ai:done").empty());
  EXPECT_TRUE(events_.Named("tidy:ai:error").empty());
}

// The blocking variant: one call returns the plan with rules, AI advice and the Unsorted fallback
// already merged, so nothing is left unmatched.
TEST_F(AITidyTest, ScanWithAIReturnsTheWholePlan) {
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "Documents"}})));
  shell::CallResult res = Call("TidyScanWithAI", Json::array({dir_.path(), false}));
  ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << res.error;
  EXPECT_EQ(res.value["aiCount"], 1);
  EXPECT_FALSE(res.value.contains("aiError"));
  std::map<std::string, Json> ops = BySource(res.value["plan"]["operations"]);
  EXPECT_EQ(ops["report.qqq"]["targetRel"], "Documents/report.qqq");
  EXPECT_EQ(ops["misc.zzz"]["targetRel"], "Unsorted/misc.zzz");
  EXPECT_EQ(ops["photo.jpg"]["sourceType"], "rule");
  EXPECT_EQ(res.value["unmatched"], 0);
  EXPECT_FALSE(events_.Wait("tidy:scan:done").is_null());

  // Out of credit: the analysis falls back, the plan comes from the rules
  // and the unsorted folder. Without any key the AI part fails as a whole,
  // and the plan is the same.
  AIReply broke;
  // A 402 is queued once; only the first loop pass reaches the server, and the second, with no
  // key, fails before any request.
  broke.status = 402;
  stub_.AddChatReply(broke);
  // The empty code means the advice failed with no aiError reported; the second pass expects the
  // session error. Both times every file but the rule-placed photo goes to Unsorted, four
  // operations in all.
  for (const char* code : {"", "AUTH_SESSION_EXPIRED"}) {
    if (std::string(code) != "") SetConfig([](config::Config& cfg) { cfg.LarkAPIKey.clear(); });
    res = Call("TidyScanWithAI", Json::array({dir_.path(), false}));
    ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << res.error;
    // A failed analysis leaves out aiCount instead of reporting zero.
    EXPECT_FALSE(res.value.contains("aiCount"));
    EXPECT_EQ(res.value.value("aiError", ""), code);
    ops = BySource(res.value["plan"]["operations"]);
    EXPECT_EQ(ops["report.qqq"]["targetRel"], "Unsorted/report.qqq");
    EXPECT_EQ(ops.size(), 4u);
  }
}

// A recursive scan where stuff/Album holds tracks, a cover and a cue sheet; none of these may be
// moved or listed as unmatched, while the loose stuff/x.pdf still goes to Documents.
TEST_F(AITidyTest, ScanWithAIKeepsAnAlbumWhole) {
  for (const char* rel : {"stuff/Album/01 - Intro.flac", "stuff/Album/02 - Night.flac",
                          "stuff/Album/cover.jpg", "stuff/Album/Album.cue", "stuff/x.pdf"}) {
    testutil::WriteFile(dir_.Path(rel), rel);
  }
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "Documents"}})));
  shell::CallResult res = Call("TidyScanWithAI", Json::array({dir_.path(), true}));
  ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << res.error;
  std::map<std::string, Json> ops = BySource(res.value["plan"]["operations"]);
  EXPECT_EQ(ops["stuff/x.pdf"]["targetRel"], "Documents/x.pdf");
  for (const auto& [source, op] : ops) {
    EXPECT_FALSE(source.starts_with("stuff/Album/")) << source << " -> " << op["targetRel"];
  }
  // An answer with no unmatchedFiles key counts as an empty list.
  for (const Json& rel : res.value.value("unmatchedFiles", Json::array())) {
    EXPECT_FALSE(rel.get<std::string>().starts_with("stuff/Album/")) << rel;
  }
}

// The model's duplicate verdicts propose; only a file with the kept copy's
// size and content goes to the Trash as its duplicate.
TEST_F(AITidyTest, DuplicateVerdictsAreCheckedAgainstTheContent) {
  // With the delete policy, a confirmed duplicate becomes a trash operation.
  SetConfig([](config::Config& cfg) { cfg.DuplicatePolicy = "delete"; });
  struct File {
    const char* name;
    const char* content;
    bool trashed;
  };
  // copy.pdf matches keep.pdf in size and bytes; same-size.pdf matches only in size (10 bytes
  // each); longer.pdf differs in size. The model calls all three duplicates of keep.pdf.
  const File kFiles[] = {
      {"keep.pdf", "same bytes", false},
      {"copy.pdf", "same bytes", true},
      {"same-size.pdf", "other byte", false},
      {"longer.pdf", "same bytes and more", false},
  };
  Json extras = Json::array();
  for (const File& f : kFiles) {
    testutil::WriteFile(dir_.Path(f.name), f.content);
    if (std::string(f.name) != "keep.pdf") extras.push_back(std::string("{{id:") + f.name + "}}");
  }
  Json reply = {{"groups", Json::array()},
                {"suggestions", Json::array()},
                {"duplicates",
                 Json::array({{{"action", "duplicate"},
                               {"keepId", "{{id:keep.pdf}}"},
                               {"extraIds", extras},
                               {"confidence", 0.99},
                               {"reason", "same report"}}})}};
  stub_.AddChatReply(Text(reply.dump()));
  shell::CallResult res = Call("TidyScanWithAI", Json::array({dir_.path(), false}));
  ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << res.error;
  std::map<std::string, Json> ops = BySource(res.value["plan"]["operations"]);
  // Of the two equal files one goes (the keep rule picks which); the others stay.
  int copies = 0;
  for (const File& f : kFiles) {
    const bool trashed = ops[f.name].value("type", "") == "trash";
    if (f.trashed) {
      copies += trashed ? 1 : 0;
    } else if (std::string(f.name) != "keep.pdf") {
      EXPECT_FALSE(trashed) << f.name << ": " << ops[f.name];
    }
  }
  // Exactly one of the two equal files is trashed, either copy.pdf or keep.pdf.
  EXPECT_EQ(copies + (ops["keep.pdf"].value("type", "") == "trash" ? 1 : 0), 1);
}

// A scan with AI waiting on a slow model ends when the scan or the AI is
// cancelled, and says it was cancelled.
TEST_F(AITidyTest, ScanWithAIIsCancelled) {
  // The same test runs once for each cancel method, without resetting stub_ in between.
  for (const char* cancel : {"TidyCancelScan", "TidyCancelAI"}) {
    stub_.AddChatReply(Text(Suggest({{"report.qqq", "Documents"}}), 3000));
    // The request count carries over from the previous pass, so the wait is for one more than
    // before.
    const int before = stub_.Count("POST", "/v1/chat/completions");
    shell::CallResult res;
    // TidyScanWithAI blocks until it ends, so it runs on its own thread while this one cancels it.
    std::thread scan([&] { res = Call("TidyScanWithAI", Json::array({dir_.path(), false})); });
    ASSERT_TRUE(WaitRequests(before + 1)) << cancel;
    ASSERT_EQ(Call(cancel, Json::array()).kind, shell::CallResult::Kind::kOk);
    scan.join();
    ASSERT_EQ(res.kind, shell::CallResult::Kind::kOk) << cancel << ": " << res.error;
    // A cancelled scan still returns success, marked with cancelled set to true.
    EXPECT_EQ(res.value.value("cancelled", false), true) << cancel << ": " << res.value.dump();
  }
}

// A revoked key with a signed-in account: the run must mint a new key through the account, store
// it, and use it for the model.
TEST_F(AITidyTest, StaleGatewayKeyIsReplaced) {
  api::Session session;
  ASSERT_TRUE(api::LoginWithEmail(session, {}, cloudstub::TestAccounts()[0].email,
                                  cloudstub::TestAccounts()[0].password)
                  .ok());
  SetConfig([](config::Config& cfg) {
    cfg = config::Load().config;  // keeps the tokens the sign-in stored
    // This key was never registered with stub_, so the gateway refuses it.
    cfg.LarkAPIKey = "sk-revoked";
  });
  stub_.AddChatReply(Text(Suggest({{"report.qqq", "Documents"}})));
  ASSERT_EQ(StartAI().kind, shell::CallResult::Kind::kOk);
  Json done = events_.Wait("tidy:ai:done");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["count"], 1);
  std::string stored = config::Load().config.LarkAPIKey;
  EXPECT_NE(stored, "sk-revoked");
  EXPECT_FALSE(stored.empty());
  // Exactly one new key is made.
  EXPECT_EQ(stub_.Count("POST", "/api/console/api-keys"), 1);
  // Every chat request stub_ saw carries the newly stored key, so the revoked one never reached
  // chat completions.
  for (const cloudstub::Seen& s : stub_.Requests()) {
    if (s.path == "/v1/chat/completions") {
      EXPECT_EQ(s.authorization, "Bearer " + stored);
    }
  }
}

// Direct tests of helpers the AI tidy uses: folder cleaning, log texts, default model choice and
// the allowed folder names.
TEST(AIHelpers, FolderCleaningAndMessages) {
  struct Case {
    const char* in;
    const char* want;  // or the error
  };
  // A blank folder cleans to the empty string, and spaces around each segment are trimmed; each
  // other case names the error the folder raises.
  auto cases = std::to_array<Case>({
      {"  ", ""},
      {" Docs / Work ", "Docs/Work"},
      {"/etc", "ai: absolute folder"},
      {"a\\b", "ai: backslash folder"},
      {"C:stuff", "ai: drive letter path"},
      {"a/../b", "ai: empty or dot segment"},
      {"a//b", "ai: empty or dot segment"},
      {"a/\x01\x02", "ai: folder segment sanitized empty"},
  });
  for (const Case& c : cases) {
    base::Result<std::string> got = sanitizeAIFolder(c.in);
    // One column holds either the cleaned folder or the error message, so both outcomes compare
    // against want.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.in;
  }
  // The length-3 constructor keeps the embedded NUL, which a plain literal would end at.
  EXPECT_EQ(sanitizeAIFolder(std::string("a\0b", 3)).error().message(), "ai: NUL in folder");

  // Messages name the file by its base name. A target with no folder reads as the top folder; a
  // duplicate reason names the kept file's base name, or no file when nothing follows the colon.
  struct OpCase {
    const char *type, *target, *reason, *en, *zh;
  } op_cases[] = {
      {"move", "a.txt", "", "Move a.txt to the top folder", "将 a.txt 归入根目录"},
      {"move", "Docs/Work/a.txt", "", "Move a.txt to Docs/Work",
       "将 a.txt 归入 Docs/Work"},
      // A name holding a marker stays as it is.
      {"move", "%s/a.txt", "", "Move a.txt to %s", "将 a.txt 归入 %s"},
      {"trash", "", "duplicate:keep/b.txt", "Mark a.txt as a duplicate of b.txt",
       "将 a.txt 标为 b.txt 的重复"},
      {"trash", "", "duplicate:", "Mark a.txt as a duplicate", "将 a.txt 标为重复"},
  };
  for (const OpCase& c : op_cases) {
    domain::Operation op;
    op.Type = c.type;
    op.SourceRel = "in/a.txt";
    op.TargetRel = c.target;
    op.Reason = c.reason;
    EXPECT_EQ(opLogMessage(op, "en"), c.en);
    EXPECT_EQ(opLogMessage(op, "zh-CN"), c.zh);
  }

  // The cases show lark-brisk chosen whenever it is listed, a blank id skipped for the next one,
  // and an empty list giving the empty string.
  EXPECT_EQ(pickDefaultModel({{"lark-x", "", {}}, {"lark-brisk", "", {}}}), "lark-brisk");
  EXPECT_EQ(pickDefaultModel({{" ", "", {}}, {"lark-x", "", {}}}), "lark-x");
  EXPECT_EQ(pickDefaultModel({}), "");

  // The override renames the documents folder, so "Documents" itself must not be offered; the
  // pack's own key adds "My Folder", and "Unsorted" is offered as well.
  config::Config cfg = config::Defaults();
  cfg.FolderLocale = "en";
  cfg.FolderOverrides = {{"documents", "Papers Box"}};
  domain::RulePack pack;
  pack.FolderMap = {{"my_key", "My Folder"}, {"images", "Pack Images"}};
  std::vector<std::string> names = allowedFolderNames({pack}, cfg);
  for (const char* want : {"Papers Box", "My Folder", "Unsorted"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_EQ(std::find(names.begin(), names.end(), "Documents"), names.end());
}

}  // namespace
}  // namespace larkspur::app
