/*
 * Collects JSON text in buf_ and hands it to the sink once about 64 KiB has built up, on Flush, or
 * when the stream is destroyed. Every value-writing call goes through BeforeValue, which flushes a
 * full buffer and then writes the comma and indentation taken from the stack of open levels, or
 * writes neither right after a Key. Callers must pair each Begin with its End and put a Key before
 * each value inside an object, since the End calls read stack_.back() directly.
 */
#include "internal/shell/jsonstream.h"

#include <cmath>
#include <cstdio>

#include "internal/shell/wirejson.h"

namespace larkspur::shell {
namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

JsonStream::JsonStream(Sink sink, int indent) : sink_(std::move(sink)), indent_(indent) {
  buf_.reserve(kChunk + 4096);
}

JsonStream::~JsonStream() { Flush(); }

bool JsonStream::Flush() {
  // Once the sink has failed, the buffer is still cleared but never handed over again, so the
  // failure sticks and later text is dropped.
  if (!buf_.empty() && !failed_) failed_ = !sink_(buf_);
  buf_.clear();
  return !failed_;
}

void JsonStream::NewLine(size_t depth) {
  if (indent_ < 0) return;
  buf_.push_back('\n');
  buf_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonStream::BeforeValue() {
  // The size is checked only before a value is added, so a piece handed to the sink can exceed
  // kChunk by the last value written.
  if (buf_.size() >= kChunk) Flush();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // Post-increment leaves the first element without a comma: the third element sees count 2 and
  // writes ',' before itself.
  if (top.count++ > 0) buf_.push_back(',');
  NewLine(stack_.size());
}

void JsonStream::Key(std::string_view key) {
  BeforeValue();
  AppendWireString(buf_, key);
  buf_ += indent_ < 0 ? ":" : ": ";
  after_key_ = true;
}

void JsonStream::BeginObject() {
  BeforeValue();
  buf_.push_back('{');
  stack_.push_back({true, 0});
}

void JsonStream::BeginArray() {
  BeforeValue();
  buf_.push_back('[');
  stack_.push_back({false, 0});
}

void JsonStream::EndObject() {
  const size_t count = stack_.back().count;
  stack_.pop_back();
  // An empty container gets no line break and is written as {} or [], as dump writes it.
  if (count > 0) NewLine(stack_.size());
  buf_.push_back('}');
}

void JsonStream::EndArray() {
  const size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0) NewLine(stack_.size());
  buf_.push_back(']');
}

void JsonStream::String(std::string_view v) {
  BeforeValue();
  AppendWireString(buf_, v);
}

void JsonStream::Int(int64_t v) {
  BeforeValue();
  char tmp[24];
  int n = std::snprintf(tmp, sizeof tmp, "%lld", static_cast<long long>(v));
  buf_.append(tmp, static_cast<size_t>(n));
}

void JsonStream::Double(double v) {
  BeforeValue();
  // The two values nearly every record carries, without a detour.
  if (v == 1.0) {
    buf_ += "1.0";
  } else if (v == 0.0 && !std::signbit(v)) {
    buf_ += "0.0";
  } else {
    buf_ += Json(v).dump();
  }
}

void JsonStream::Bool(bool v) {
  BeforeValue();
  buf_ += v ? "true" : "false";
}

void JsonStream::Null() {
  BeforeValue();
  buf_ += "null";
}

void JsonStream::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      return;
    case Json::value_t::array:
      BeginArray();
      for (const Json& item : v) Value(item);
      EndArray();
      return;
    case Json::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    // Numbers, booleans and null are written through dump, so their text is nlohmann's own.
    default:
      BeforeValue();
      buf_ += v.dump();
      return;
  }
}

}  // namespace larkspur::shell
