// Writes one JSON document piece by piece to a sink as it goes, instead of
// building the whole value in memory first. The text is the same as
// nlohmann's dump(indent) of the equal value (dump() when indent is negative),
// except that bytes which are not valid UTF-8 are written as \udcXX escapes
// the way the bridge writes them (see wirejson.h) instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shell/registry.h"

namespace larkspur::shell {

class JsonStream {
 public:
  // sink receives the text in pieces of about 64 KiB; it returns false when
  // it can take no more (the stream then drops everything after).
  using Sink = std::function<bool(std::string_view)>;
  JsonStream(Sink sink, int indent);
  ~JsonStream();
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value already held as Json (small parts of a document).
  void Value(const Json& v);

  // Hands everything written so far to the sink. Returns false when the
  // sink failed at any point.
  bool Flush();

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  struct Level {
    bool object = false;
    size_t count = 0;
  };
  Sink sink_;
  int indent_;
  std::string buf_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool failed_ = false;
};

}  // namespace larkspur::shell
