/*
 * Decodes JSON call arguments into C++ parameter types, writes a call's result, and keeps the
 * method table's lookups. Each DecodeArg overload accepts null as the zero value of its type and
 * otherwise needs the matching JSON type; its error names the JSON type it got. AddMethod stores
 * methods in a vector indexed by id and by bare name, and Find strips one of the two prefixes
 * before a name lookup.
 */
#include "internal/shell/registry.h"

#include "internal/shell/jsonstream.h"

#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>

namespace larkspur::shell {

uint32_t Fnv1a32(std::string_view text) {
  // The usual FNV-1a 32-bit offset basis and prime; each byte is XORed in before the multiply.
  uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // All three nlohmann number kinds are reported alike, as "number".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// A null argument reads as the zero value of its type, as the interface's
// JSON encoding of an absent value would.
base::Status DecodeArg(const Json& j, std::string& out) {
  if (j.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!j.is_string()) return base::Error("expected string, got " + TypeName(j));
  out = j.get<std::string>();
  return base::Ok();
}

base::Status DecodeArg(const Json& j, bool& out) {
  if (j.is_null()) {
    out = false;
    return base::Ok();
  }
  if (!j.is_boolean()) return base::Error("expected boolean, got " + TypeName(j));
  out = j.get<bool>();
  return base::Ok();
}

base::Status DecodeArg(const Json& j, int64_t& out) {
  if (j.is_null()) {
    out = 0;
    return base::Ok();
  }
  // nlohmann parses non-negative integers as unsigned, so 2^63 arrives here and is refused instead
  // of wrapping negative.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Error("number out of range");
    }
    out = static_cast<int64_t>(u);
    return base::Ok();
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return base::Ok();
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Whole numbers written with a fraction (2.0) are accepted.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
    return base::Error("expected integer, got " + j.dump());
  }
  return base::Error("expected integer, got " + TypeName(j));
}

base::Status DecodeArg(const Json& j, int& out) {
  int64_t v = 0;
  LARKSPUR_RETURN_IF_ERROR(DecodeArg(j, v));
  // The range is checked after the 64-bit decode, so 3000000000 gives "number out of range" rather
  // than a truncated int.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return base::Error("number out of range");
  }
  out = static_cast<int>(v);
  return base::Ok();
}

base::Status DecodeArg(const Json& j, double& out) {
  if (j.is_null()) {
    out = 0;
    return base::Ok();
  }
  if (!j.is_number()) return base::Error("expected number, got " + TypeName(j));
  out = j.get<double>();
  return base::Ok();
}

base::Status DecodeArg(const Json& j, Json& out) {
  // Any JSON value, null included, is copied as it is, with no type check.
  out = j;
  return base::Ok();
}

void CallResult::WriteValue(JsonStream& out) const {
  // write is tested first because a text call on a self-writing record sets write and has_value
  // but leaves value empty.
  if (write) {
    write(out);
  } else if (has_value) {
    out.Value(value);
  } else {
    out.Null();
  }
}

void Registry::AddMethod(Method m) {
  // by_id_ is keyed by hash, so this stops both a repeated name and two different names whose ids
  // collide.
  if (by_id_.count(m.id) != 0) {
    std::fprintf(stderr, "duplicate bound method %s\n", m.name.c_str());
    std::abort();
  }
  // The maps hold indexes rather than pointers, so the vector may grow; pointers returned by Find,
  // though, may not outlive the next AddMethod.
  size_t index = methods_.size();
  by_id_[m.id] = index;
  by_name_[m.name] = index;
  methods_.push_back(std::move(m));
}

const Registry::Method* Registry::Find(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &methods_[it->second];
}

const Registry::Method* Registry::Find(std::string_view name) const {
  if (name.starts_with(kMethodPrefix)) {
    name.remove_prefix(kMethodPrefix.size());
  } else if (name.starts_with(kShortPrefix)) {
    name.remove_prefix(kShortPrefix.size());
  } else {
    // A bare name such as "TidyScan", with neither prefix, is not found.
    return nullptr;
  }
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &methods_[it->second];
}

}  // namespace larkspur::shell
