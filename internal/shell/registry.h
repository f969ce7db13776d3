// The table of methods the interface can call. Each method is addressed by
// the 32-bit FNV-1a hash of "larkspur/internal/app.App." + its name, or by
// the short name "app.App." + its name. Arguments arrive as a JSON array in
// the order of the method's parameters and are decoded into the parameter
// types; a wrong count or type is an error that names the method and the
// argument.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace larkspur::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kMethodPrefix = "larkspur/internal/app.App.";
inline constexpr std::string_view kShortPrefix = "app.App.";

// FNV-1a, 32 bits, over the bytes of text.
uint32_t Fnv1a32(std::string_view text);
// The id of the method called name (without any prefix).
inline uint32_t MethodID(std::string_view name) {
  return Fnv1a32(std::string(kMethodPrefix) + std::string(name));
}

class JsonStream;

struct CallResult {
  enum class Kind { kOk, kFailed, kBadArgs };
  Kind kind = Kind::kOk;
  bool has_value = false;  // false for methods without a value result
  Json value;
  // Set instead of value when the call asked for a text result and the
  // record writes itself (see Registry::CallText): it writes the same text
  // that value would give, straight from the record.
  std::function<void(JsonStream&)> write;
  std::string error;

  // Writes the result's value (null when there is none) to out.
  void WriteValue(JsonStream& out) const;
};

// ---- argument decoding ------------------------------------------------------

// JSON type names used in error texts.
std::string TypeName(const Json& j);

base::Status DecodeArg(const Json& j, std::string& out);
base::Status DecodeArg(const Json& j, bool& out);
base::Status DecodeArg(const Json& j, int64_t& out);
base::Status DecodeArg(const Json& j, int& out);
base::Status DecodeArg(const Json& j, double& out);
base::Status DecodeArg(const Json& j, Json& out);

// Records provide `base::Status FromJSON(const Json&, T&)` in their own
// namespace; it is found by argument-dependent lookup.
template <typename T>
  requires requires(const Json& j, T& t) {
    { FromJSON(j, t) } -> std::same_as<base::Status>;
  }
base::Status DecodeArg(const Json& j, T& out) {
  return FromJSON(j, out);
}

template <typename T>
base::Status DecodeArg(const Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) return base::Error("expected array, got " + TypeName(j));
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    T item{};
    base::Status st = DecodeArg(j[i], item);
    if (!st.ok()) return base::Wrap(fmt::format("[{}]", i), st.error());
    out.push_back(std::move(item));
  }
  return base::Ok();
}


// ---- result encoding --------------------------------------------------------

inline Json EncodeValue(const std::string& v) { return v; }
inline Json EncodeValue(bool v) { return v; }
inline Json EncodeValue(int64_t v) { return v; }
inline Json EncodeValue(int v) { return v; }
inline Json EncodeValue(double v) { return v; }
inline Json EncodeValue(const Json& v) { return v; }

template <typename T>
  requires requires(const T& t) {
    { ToJSON(t) } -> std::convertible_to<Json>;
  }
Json EncodeValue(const T& v) {
  return ToJSON(v);
}

template <typename T>
Json EncodeValue(const std::vector<T>& v) {
  Json arr = Json::array();
  for (const T& item : v) arr.push_back(EncodeValue(item));
  return arr;
}

// Records that can write themselves to a JsonStream provide
// `void WriteJSON(JsonStream&, const T&)` in their own namespace, found by
// argument-dependent lookup; it must write the same text as ToJSON's value.
template <typename T>
concept StreamableRecord = requires(JsonStream& out, const T& t) { WriteJSON(out, t); };

// ---- the registry -----------------------------------------------------------

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {
  using Value = T;
};

class Registry {
 public:
  struct Method {
    std::string name;  // bare method name, e.g. "TidyScan"
    uint32_t id = 0;
    std::vector<std::string> params;
    std::function<CallResult(const Json& args, bool text)> invoke;
  };

  // Binds fn under name; params names the arguments for error texts and
  // must have one entry per parameter.
  template <typename R, typename... A>
  void Add(std::string name, std::vector<std::string> params, std::function<R(A...)> fn) {
    Method m;
    m.name = name;
    m.id = MethodID(name);
    m.params = std::move(params);
    m.params.resize(sizeof...(A));
    std::string label = std::string(kShortPrefix) + name;
    std::vector<std::string> pnames = m.params;
    m.invoke = [fn = std::move(fn), label, pnames](const Json& args, bool text) -> CallResult {
      return Invoke<R, A...>(fn, label, pnames, args, text, std::index_sequence_for<A...>{});
    };
    AddMethod(std::move(m));
  }

  // Looks a method up by id, or by name: "app.App.X", the full
  // "larkspur/internal/app.App.X", or nullptr when unknown.
  const Method* Find(uint32_t id) const;
  const Method* Find(std::string_view name) const;

  // The result as a Json value.
  CallResult Call(const Method& m, const Json& args) const { return m.invoke(args, false); }
  // The same call for a caller that only wants the result's text: a record
  // that writes itself is kept as it is and written by CallResult::WriteValue,
  // so a large answer never exists as a Json value.
  CallResult CallText(const Method& m, const Json& args) const { return m.invoke(args, true); }
  const std::vector<Method>& methods() const { return methods_; }

 private:
  void AddMethod(Method m);

  template <typename T>
  static void SetValue(CallResult& out, T&& v, bool text) {
    using V = std::decay_t<T>;
    out.has_value = true;
    if constexpr (StreamableRecord<V>) {
      if (text) {
        out.write = [p = std::make_shared<V>(std::forward<T>(v))](JsonStream& s) {
          WriteJSON(s, *p);
        };
        return;
      }
    }
    out.value = EncodeValue(v);
  }

  template <typename R, typename... A, size_t... I>
  static CallResult Invoke(const std::function<R(A...)>& fn, const std::string& label,
                           const std::vector<std::string>& pnames, const Json& args,
                           bool text, std::index_sequence<I...>) {
    CallResult out;
    // Both branches are lvalues, so the arguments are never copied.
    static const Json kNoArgs = Json::array();
    const Json& list = args.is_null() ? kNoArgs : args;
    if (!list.is_array()) {
      out.kind = CallResult::Kind::kBadArgs;
      out.error = label + ": arguments must be a JSON array";
      return out;
    }
    if (list.size() != sizeof...(A)) {
      out.kind = CallResult::Kind::kBadArgs;
      out.error = fmt::format("{}: expects {} argument{}, got {}", label, sizeof...(A),
                              sizeof...(A) == 1 ? "" : "s", list.size());
      return out;
    }
    std::tuple<std::decay_t<A>...> values;
    std::string error;
    auto decode_one = [&](auto& slot, size_t index) {
      if (!error.empty()) return;
      base::Status st = DecodeArg(list[index], slot);
      if (!st.ok()) {
        error = fmt::format("{}: argument {} ({}): {}", label, index + 1, pnames[index],
                            st.error().message());
      }
    };
    (decode_one(std::get<I>(values), I), ...);
    (void)decode_one;
    if (!error.empty()) {
      out.kind = CallResult::Kind::kBadArgs;
      out.error = std::move(error);
      return out;
    }
    if constexpr (std::is_void_v<R>) {
      fn(std::move(std::get<I>(values))...);
    } else if constexpr (std::is_same_v<R, base::Status>) {
      base::Status st = fn(std::move(std::get<I>(values))...);
      if (!st.ok()) {
        out.kind = CallResult::Kind::kFailed;
        out.error = st.error().message();
      }
    } else if constexpr (IsResult<R>::value) {
      R r = fn(std::move(std::get<I>(values))...);
      if (!r.ok()) {
        out.kind = CallResult::Kind::kFailed;
        out.error = r.error().message();
      } else {
        SetValue(out, std::move(*r), text);
      }
    } else {
      SetValue(out, fn(std::move(std::get<I>(values))...), text);
    }
    return out;
  }

  std::vector<Method> methods_;
  std::map<uint32_t, size_t> by_id_;
  std::map<std::string, size_t, std::less<>> by_name_;
};

}  // namespace larkspur::shell
