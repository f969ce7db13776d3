#include "internal/base/tomlcheck.h"

#include <vector>

#include <fmt/format.h>

namespace larkspur::base {
namespace {

// Walks the text once, keeping only what decides nesting: whether a key or a
// value is being read, the open arrays and inline tables, and strings and
// comments, whose contents are skipped.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Status Run() {
    StartLine();
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        Advance();
        if (stack_.empty()) StartLine();
        continue;
      }
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') Advance();
        continue;
      }
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      if (header_) {
        if (c == '.') {
          if (++segments_ > kMaxTOMLNesting) return TooLong("table header");
        } else if (c == ']') {
          header_ = false;
          in_key_ = false;
        }
        Advance();
        continue;
      }
      if (in_key_) {
        if (c == '.') {
          if (++segments_ > kMaxTOMLNesting) return TooLong("key");
        } else if (c == '=') {
          in_key_ = false;
        } else if (c == '[' && stack_.empty() && at_line_start_) {
          // A table header or an array-of-tables header.
          header_ = true;
          segments_ = 1;
          Advance();
          if (pos_ < text_.size() && text_[pos_] == '[') Advance();
          continue;
        } else if (c == '}' && !stack_.empty() && stack_.back() == '{') {
          stack_.pop_back();  // an empty inline table, or one ending in ","
          AfterClose();
        }
        if (c != ' ' && c != '\t' && c != '\r') at_line_start_ = false;
        Advance();
        continue;
      }
      // A value.
      switch (c) {
        case '[':
        case '{':
          stack_.push_back(c);
          if (static_cast<int>(stack_.size()) > kMaxTOMLNesting) {
            return Errorf("line {}, column {}: arrays and inline tables nest more than {} deep",
                          line_, column_, kMaxTOMLNesting);
          }
          if (c == '{') StartKey();
          break;
        case ']':
        case '}':
          if (!stack_.empty()) {
            stack_.pop_back();
            Advance();
            AfterClose();
            continue;
          }
          break;
        case ',':
          if (!stack_.empty() && stack_.back() == '{') StartKey();
          break;
        default:
          break;
      }
      Advance();
    }
    return Ok();
  }

 private:
  void Advance() {
    if (text_[pos_] == '\n') {
      line_++;
      column_ = 1;
    } else {
      column_++;
    }
    pos_++;
  }

  void StartLine() {
    at_line_start_ = true;
    header_ = false;
    StartKey();
  }

  void StartKey() {
    in_key_ = true;
    segments_ = 1;
  }

  // After a closing bracket the enclosing container goes on reading values.
  void AfterClose() { in_key_ = false; }

  void SkipString() {
    const char quote = text_[pos_];
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    const bool multi = text_.substr(pos_, 3) == triple;
    for (size_t i = 0; i < (multi ? 3u : 1u); i++) Advance();
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\\' && quote == '"') {
        Advance();
        if (pos_ < text_.size()) Advance();
        continue;
      }
      if (c == '\n' && !multi) return;  // unterminated: the parser reports it
      if (!multi && c == quote) {
        Advance();
        return;
      }
      if (multi && text_.substr(pos_, 3) == triple) {
        // Up to two more quotes may end the text just before the delimiter.
        for (int run = 0; run < 5 && pos_ < text_.size() && text_[pos_] == quote; run++) {
          Advance();
        }
        return;
      }
      Advance();
    }
  }

  Status TooLong(std::string_view what) {
    return Errorf("line {}, column {}: {} has more than {} segments", line_, column_, what,
                  kMaxTOMLNesting);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  std::vector<char> stack_;
  bool in_key_ = true;
  bool header_ = false;
  bool at_line_start_ = true;
  int segments_ = 1;
};

}  // namespace

Status CheckTOMLNesting(std::string_view text) { return Scanner(text).Run(); }

}  // namespace larkspur::base
