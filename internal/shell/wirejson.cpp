#include "internal/shell/wirejson.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace larkspur::shell {
namespace {

class Parser {
 public:
  Parser(std::string_view text, WireParseError& error) : s_(text), error_(error) {}

  // The whole text must be one value with only whitespace around it, so "1 2" fails after the 1.
  bool Document(Json& out) {
    SkipSpace();
    if (!Value(out, 0)) return false;
    SkipSpace();
    if (pos_ != s_.size()) return Fail("unexpected text after the value");
    return true;
  }

 private:
  bool Fail(std::string_view what) {
    // Only the first message is kept, together with the offset where the failure was found.
    if (error_.message.empty()) error_.message = fmt::format("{} at offset {}", what, pos_);
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      pos_++;
    }
  }

  bool Literal(std::string_view word) {
    // substr clips at the end of the text, so a truncated literal such as "tru" compares unequal
    // instead of reading past the text.
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // depth counts the arrays and objects around the value, and it grows only when a container is
  // entered.
  bool Value(Json& out, int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of text");
    switch (s_[pos_]) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string str;
        if (!String(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      // Any other character, including a stray one, goes to Number, which reports it as an invalid
      // value.
      default:
        return Number(out);
    }
  }

  bool Enter(int depth) {
    // A top-level container is at depth 1, so kMaxJSONDepth levels of nesting are allowed and one
    // more fails, reporting the offset of that opening bracket.
    if (depth > kMaxJSONDepth) {
      error_.too_deep = true;
      return Fail(fmt::format("nested deeper than {} levels", kMaxJSONDepth));
    }
    pos_++;  // the opening bracket
    SkipSpace();
    return true;
  }

  bool Object(Json& out, int depth) {
    if (!Enter(depth)) return false;
    out = Json::object();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return true;
    }
    // Members are appended in order; the keys seen are indexed so that each
    // one is found in constant time (the object's own lookup is a linear
    // scan, which would make an object of many keys quadratic to read).
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        out.get_ref<Json::object_t&>());
    std::unordered_map<std::string, size_t> index;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a key");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      pos_++;
      SkipSpace();
      Json value;
      if (!Value(value, depth)) return false;
      // The index takes a copy of the key before the key is moved into members. A repeated key
      // keeps its first position, so {"a":1,"b":2,"a":3} reads as {"a":3,"b":2}.
      auto [at, fresh] = index.try_emplace(key, members.size());
      if (fresh) {
        members.emplace_back(std::move(key), std::move(value));
      } else {
        members[at->second].second =
            std::move(value);  // a repeated key keeps its last value
      }
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        SkipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        pos_++;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(Json& out, int depth) {
    if (!Enter(depth)) return false;
    out = Json::array();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return true;
    }
    while (true) {
      Json value;
      if (!Value(value, depth)) return false;
      out.push_back(std::move(value));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        SkipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        pos_++;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool Hex4(uint32_t& out) {
    // pos_ never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return Fail("truncated \\u escape");
    out = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_ + i];
      uint32_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("invalid \\u escape");
      }
      out = out * 16 + v;
    }
    pos_ += 4;
    return true;
  }

  // Called with pos_ on the opening quote. Bytes of 0x80 and above are copied as they stand,
  // without any check that they form UTF-8, while raw control characters below 0x20 are refused.
  bool String(std::string& out) {
    pos_++;  // the opening quote
    while (true) {
      // Copy the plain run at once.
      size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        pos_++;
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c != '\\') return Fail("control character in string");
      pos_++;
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return Fail("lone high surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            // An undecodable byte of the original text.
            out.push_back(static_cast<char>(cp - 0xDC00));
            break;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // The remaining low surrogates, 0xDC00 to 0xDC7F and 0xDD00 to 0xDFFF, have no meaning
            // on their own and are refused.
            return Fail("lone low surrogate");
          }
          // All other code points are appended to the string as UTF-8.
          base::AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return Fail("invalid escape");
      }
    }
  }

  // The grammar is checked first: an optional minus, digits without a leading zero, and an
  // optional fraction and exponent. Only then is the text converted. Integers become int64 when
  // negative and uint64 otherwise. An integer that fits neither, such as 18446744073709551616, is
  // read as a double instead.
  bool Number(Json& out) {
    const size_t start = pos_;
    bool negative = false;
    if (pos_ < s_.size() && s_[pos_] == '-') {
      negative = true;
      pos_++;
    }
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
      return pos_ - from;
    };
    size_t int_start = pos_;
    size_t n = digits();
    if (n == 0) return Fail("invalid value");
    // "0" on its own is accepted, but "01" is refused.
    if (n > 1 && s_[int_start] == '0') return Fail("leading zero in number");
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (digits() == 0) return Fail("invalid number");
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (digits() == 0) return Fail("invalid number");
      is_float = true;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars must consume exactly the text that the grammar check accepted.
    if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return Fail("invalid number");
    }
    // A value beyond the range of double, such as 1e400, is refused rather than stored as
    // infinity.
    if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
      return Fail("number out of range");
    }
    out = d;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  WireParseError& error_;
};

}  // namespace

void AppendWireString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t start = i;
      while (i < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        i++;
      }
      out.append(s.data() + start, i - start);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // Only a 0xFFFD result covering a single byte marks a bad byte. A real U+FFFD in the text is
    // three bytes long and is copied as it stands.
    if (r.rune == 0xFFFD && r.size == 1) {
      out += "\\udc";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      i++;
      continue;
    }
    out.append(s.data() + i, r.size);
    i += r.size;
  }
  out.push_back('"');
}

bool ParseWire(std::string_view text, Json& out, WireParseError& error) {
  // The error is cleared first and out is assigned only on success, so a failed parse leaves the
  // caller's value as it was.
  error = {};
  Parser parser(text, error);
  Json value;
  if (!parser.Document(value)) return false;
  out = std::move(value);
  return true;
}

void AppendWire(std::string& out, const Json& j) {
  // Object members come out in the Json value's own iteration order, with no whitespace. Keys and
  // strings go through AppendWireString, while numbers, booleans and null use the library's dump.
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendWireString(out, it.key());
        out.push_back(':');
        AppendWire(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& value : j) {
        if (!first) out.push_back(',');
        first = false;
        AppendWire(out, value);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendWireString(out, j.get_ref<const std::string&>());
      return;
    default:
      out += j.dump();
      return;
  }
}

std::string DumpWire(const Json& j) {
  std::string out;
  AppendWire(out, j);
  return out;
}

}  // namespace larkspur::shell
