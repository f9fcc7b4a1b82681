#include "server/pkg/models/json.h"

#include <algorithm>
#include <fmt/format.h>

#include "server/pkg/models/json_bounds.h"

namespace nvr::models::detail {

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

void ThrowInvalid(const Json& at, const std::string& what) {
  throw nlohmann::detail::type_error::create(302, what, &at);
}

const Json* Find(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  if (auto it = object.find(key); it != object.end()) {
    found = &*it;
  } else {
    for (auto& [k, v] : object.items()) {
      if (equalFold(k, key)) {
        found = &v;
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

void Write(Json& out, const Time& t) { out = FormatRFC3339(t); }

void Write(Json& out, const RawJSON& raw) {
  // Rows stored before the bounds existed may nest deeper than any reply can
  // be written.
  out = raw.empty() ? Json(nullptr) : ParseTrimmed(raw.text, kRawJSONBounds.maxDepth);
}

void Read(const Json& in, Time& t) {
  if (!in.is_string()) ThrowInvalid(in, "time must be an RFC 3339 text");
  Result<Time> parsed = ParseTime(in.get_ref<const std::string&>());
  if (!parsed) ThrowInvalid(in, parsed.error().Message());
  t = *parsed;
}

void Read(const Json& in, RawJSON& raw) {
  // Measured before dump(), which recurses once per level.
  if (Depth(in) > kRawJSONBounds.maxDepth) {
    ThrowInvalid(in, fmt::format("raw json nested deeper than {} levels", kRawJSONBounds.maxDepth));
  }
  std::string text = in.dump();
  if (text.size() > kRawJSONBounds.maxBytes) {
    ThrowInvalid(in, fmt::format("raw json larger than {} bytes", kRawJSONBounds.maxBytes));
  }
  raw.text = std::move(text);
}

Reader::Reader(const Json& j) : j_(j) {
  if (!j.is_object() && !j.is_null()) ThrowInvalid(j, "expected a JSON object");
}

}  // namespace nvr::models::detail
