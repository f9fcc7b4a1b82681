#pragma once

// JSON forms of the records: nlohmann ordered_json with to_json/from_json per
// record, written in field order. Decoding matches a key exactly, else without
// regard to letter case; unknown keys are ignored and null counts as absent.
// A value of the wrong type throws a nlohmann exception.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/core/time.h"

namespace nvr::models {

using Json = nlohmann::ordered_json;

// A JSON text embedded unchanged in the surrounding JSON (incident media,
// analysis verdicts). Empty means absent.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

namespace detail {

[[noreturn]] void ThrowInvalid(const Json& at, const std::string& what);

// The value under `key` (exact match first, then case-insensitive), or nullptr
// when the key is missing or null.
const Json* Find(const Json& object, std::string_view key);

void Write(Json& out, const Time& t);
void Write(Json& out, const RawJSON& raw);
template <class T>
void Write(Json& out, const T& v) {
  out = v;
}
template <class T>
void Write(Json& out, const std::optional<T>& v) {
  if (v) {
    Write(out, *v);
  } else {
    out = nullptr;
  }
}

void Read(const Json& in, Time& t);
void Read(const Json& in, RawJSON& raw);
template <class T>
void Read(const Json& in, T& v) {
  in.get_to(v);
}
template <class T>
void Read(const Json& in, std::optional<T>& v) {
  T value{};
  Read(in, value);
  v = std::move(value);
}

// Builds an object field by field, in the order of the calls.
class Writer {
 public:
  explicit Writer(Json& j) : j_(j) { j_ = Json::object(); }
  template <class T>
  Writer& operator()(const char* key, const T& v) {
    Write(j_[key], v);
    return *this;
  }
  // Leaves the key out when the value is empty (text, list, raw JSON) or absent.
  template <class T>
  Writer& OmitEmpty(const char* key, const T& v) {
    if (!isEmpty(v)) Write(j_[key], v);
    return *this;
  }

 private:
  template <class T>
  static bool isEmpty(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <class T>
  static bool isEmpty(const T& v) {
    return v.empty();
  }
  Json& j_;
};

// Reads the fields of an object; a missing or null key leaves the field as it
// was. A value that is neither an object nor null fails.
class Reader {
 public:
  explicit Reader(const Json& j);
  template <class T>
  const Reader& operator()(std::string_view key, T& v) const {
    if (const Json* f = Find(j_, key)) Read(*f, v);
    return *this;
  }

 private:
  const Json& j_;
};

}  // namespace detail
}  // namespace nvr::models
