/*
 * Tests the method registry from end to end: method ids from FNV-1a hashes, lookup by name or id,
 * calls that decode a JSON argument array into typed parameters, and the three result kinds. A
 * fixture registers a few functions with named parameters, and each test finds one of them and
 * calls it with JSON arguments. One test checks a second path. There, a result whose record has
 * WriteJSON is written through JsonStream, and the output must match, byte for byte, DumpWire of
 * the Json value that the plain call returns.
 */
#include "internal/shell/registry.h"

#include <array>

#include <gtest/gtest.h>

#include "internal/shell/jsonstream.h"
#include "internal/shell/wirejson.h"

namespace larkspur::shell {
namespace {

// The record used as Scale's argument and result type. It goes to and from JSON through the free
// FromJSON and ToJSON overloads below.
struct Point {
  int64_t x = 0;
  std::string label;
};

// Anything but an object is rejected before any field is read. A missing key reaches DecodeArg as
// null, and the Results test shows that a missing label still lets Scale run.
base::Status FromJSON(const Json& j, Point& p) {
  if (!j.is_object()) return base::Error("expected object, got " + TypeName(j));
  LARKSPUR_RETURN_IF_ERROR(DecodeArg(j.value("x", Json()), p.x));
  return DecodeArg(j.value("label", Json()), p.label);
}

Json ToJSON(const Point& p) { return {{"x", p.x}, {"label", p.label}}; }

// A record that also writes itself, the way the large answers do.
struct Path {
  std::vector<Point> points;
};

// Must give the same keys in the same order as WriteJSON (points, then count), because the text
// test compares the two outputs byte for byte.
Json ToJSON(const Path& p) {
  Json points = Json::array();
  for (const Point& pt : p.points) points.push_back(ToJSON(pt));
  return {{"points", points}, {"count", p.points.size()}};
}

// Writes the same shape as ToJSON(Path) field by field straight into the stream, so no Json tree
// of the points is ever built.
void WriteJSON(JsonStream& out, const Path& p) {
  out.BeginObject();
  out.Key("points");
  out.BeginArray();
  for (const Point& pt : p.points) {
    out.BeginObject();
    out.Key("x");
    out.Int(pt.x);
    out.Key("label");
    out.String(pt.label);
    out.EndObject();
  }
  out.EndArray();
  out.Key("count");
  out.Int(static_cast<int64_t>(p.points.size()));
  out.EndObject();
}

// Pins the hash values, so that any change to Fnv1a32 or MethodID shows up here as a changed
// method id.
TEST(RegistryTest, Fnv1aIds) {
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a32("a"), 3826002220u);
  EXPECT_EQ(MethodID("TidyScan"), 3697404261u);
}

class RegistryCallTest : public ::testing::Test {
 protected:
  // Registers each method with its parameter names, which then appear in argument errors. Wrapping
  // each lambda in a std::function gives Add the exact signature.
  void SetUp() override {
    r_.Add("Scale", {"point", "factor"},
           std::function<base::Result<Point>(Point, int64_t)>(
               [](Point p, int64_t f) -> base::Result<Point> {
                 // A zero factor is a failure of the method itself (kFailed), not a bad argument.
                 if (f == 0) return base::Error("factor is zero");
                 p.x *= f;
                 return p;
               }));
    // Captures the fixture so that the Results test can see that the call actually ran.
    r_.Add("Touch", {}, std::function<void()>([this] { touched_++; }));
    r_.Add("Walk", {"n", "label"},
           std::function<base::Result<Path>(int64_t, std::string)>(
               [](int64_t n, std::string label) -> base::Result<Path> {
                 Path p;
                 // Walk(3, ...) gives x values -3, 4 and 11. The large case in the text test uses
                 // this loop to make 20000 points.
                 for (int64_t i = 0; i < n; i++) p.points.push_back({i * 7 - 3, label});
                 return p;
               }));
    r_.Add("Check", {"names"},
           std::function<base::Status(std::vector<std::string>)>(
               [](std::vector<std::string> names) -> base::Status {
                 if (names.empty()) return base::Error("no names");
                 return base::Ok();
               }));
  }
  // Finds the method by its full name and calls it with the argument array, which is parsed by the
  // Json library rather than by ParseWire.
  CallResult Call(std::string_view name, const char* args) {
    const Registry::Method* m = r_.Find(name);
    EXPECT_NE(m, nullptr) << name;
    return r_.Call(*m, Json::parse(args));
  }
  Registry r_;
  int touched_ = 0;
};

TEST_F(RegistryCallTest, Lookup) {
  // Looking up the full name and looking up MethodID of the short name reach the same entry. The
  // bare short name does not resolve, and an unregistered id gives null.
  EXPECT_EQ(r_.Find("app.App.Scale"), r_.Find(MethodID("Scale")));
  EXPECT_EQ(r_.Find("larkspur/internal/app.App.Scale"), r_.Find("app.App.Scale"));
  EXPECT_EQ(r_.Find("Scale"), nullptr);
  EXPECT_EQ(r_.Find("app.App.Nope"), nullptr);
  EXPECT_EQ(r_.Find(uint32_t{1}), nullptr);
}

TEST_F(RegistryCallTest, Results) {
  CallResult ok = Call("app.App.Scale", R"([{"x": 3, "label": "p"}, 4])");
  ASSERT_EQ(ok.kind, CallResult::Kind::kOk);
  EXPECT_TRUE(ok.has_value);
  EXPECT_EQ(ok.value.dump(), R"({"x":12,"label":"p"})");

  // The label is missing and the factor is zero. Decoding still succeeds, so the error comes from
  // the lambda, not from the argument checks.
  CallResult failed = Call("app.App.Scale", R"([{"x": 3}, 0])");
  EXPECT_EQ(failed.kind, CallResult::Kind::kFailed);
  EXPECT_EQ(failed.error, "factor is zero");

  // A void method gives kOk with has_value false.
  CallResult none = Call("app.App.Touch", "[]");
  EXPECT_EQ(none.kind, CallResult::Kind::kOk);
  EXPECT_FALSE(none.has_value);
  EXPECT_EQ(touched_, 1);

  EXPECT_EQ(Call("app.App.Check", R"([["a"]])").kind, CallResult::Kind::kOk);
  // A null list reaches the function as an empty list and fails there, not in decoding.
  EXPECT_EQ(Call("app.App.Check", "[null]").error, "no names");
}

// An answer asked for as text is written from the record, and the text is
// byte for byte the wire text of the Json value the plain call gives.
TEST_F(RegistryCallTest, TextResultsMatchTheValuesWireText) {
  // Wraps the result as {"result": ...} the same way SendResult in serve.cpp does, collecting
  // every piece the stream emits into one string.
  auto text_of = [](const CallResult& r) {
    std::string text;
    {
      JsonStream out(
          [&text](std::string_view piece) {
            text.append(piece);
            return true;
          },
          -1);
      out.BeginObject();
      out.Key("result");
      r.WriteValue(out);
      out.EndObject();
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string args;
    bool streamed;
  };
  // streamed is true only for Walk, whose Path has WriteJSON. Scale's Point and the void Touch
  // come back as Json values.
  for (const Case& c : std::to_array<Case>({
           {"app.App.Walk", R"([0, ""])", true},
           {"app.App.Walk", R"([3, "caf\u00e9 \"x\"\n\u4e2d"])", true},
           {"app.App.Walk", "[20000, \"a\\udcffb\"]", true},  // pieces of 64 KiB, a raw byte
           {"app.App.Scale", R"([{"x": 3, "label": "p"}, 4])", false},
           {"app.App.Touch", "[]", false},
       })) {
    const Registry::Method* m = r_.Find(c.name);
    ASSERT_NE(m, nullptr);
    Json args;
    WireParseError error;
    ASSERT_TRUE(ParseWire(c.args, args, error)) << error.message;
    CallResult tree = r_.Call(*m, args);
    CallResult text = r_.CallText(*m, args);
    ASSERT_EQ(text.kind, CallResult::Kind::kOk) << text.error;
    EXPECT_EQ(static_cast<bool>(text.write), c.streamed) << c.name << c.args;
    // A streamed result carries no Json value.
    EXPECT_TRUE(text.value.is_null() || !c.streamed);
    // The expected text is built from the plain call, with null standing in for a void result.
    Json whole = {{"result", tree.has_value ? tree.value : Json(nullptr)}};
    EXPECT_EQ(text_of(text), DumpWire(whole)) << c.name << c.args;
  }
}

TEST_F(RegistryCallTest, BadArgumentsNameTheMethodAndArgument) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // Each message names the method, the 1-based argument index and the parameter name. For a list
  // element it adds the element index in brackets. A number that is not an integer is shown by its
  // value, and any other wrong type by its type name.
  const Case kCases[] = {
      {"app.App.Scale", "[]", "app.App.Scale: expects 2 arguments, got 0"},
      {"app.App.Scale", R"([{}, 1, 2])", "app.App.Scale: expects 2 arguments, got 3"},
      {"app.App.Scale", R"([{}, "4"])",
       "app.App.Scale: argument 2 (factor): expected integer, got string"},
      {"app.App.Scale", R"([{}, 1.5])", "app.App.Scale: argument 2 (factor): expected integer, got 1.5"},
      {"app.App.Scale", R"([[], 1])",
       "app.App.Scale: argument 1 (point): expected object, got array"},
      {"app.App.Scale", R"([{"x": true}, 1])",
       "app.App.Scale: argument 1 (point): expected integer, got boolean"},
      {"app.App.Check", R"([["a", 7]])",
       "app.App.Check: argument 1 (names): [1]: expected string, got number"},
      {"app.App.Touch", R"({"a": 1})", "app.App.Touch: arguments must be a JSON array"},
  };
  for (const Case& c : kCases) {
    CallResult r = Call(c.name, c.args);
    EXPECT_EQ(r.kind, CallResult::Kind::kBadArgs) << c.args;
    EXPECT_EQ(r.error, c.want) << c.args;
  }
}

}  // namespace
}  // namespace larkspur::shell
