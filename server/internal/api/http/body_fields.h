#pragma once

// Fields of a JSON request body read as a typed decoder reads them: an absent
// or null key leaves the fallback, a value of another kind (a fraction or a
// boolean for an integer, say) is refused. Throws nlohmann's type_error,
// which decodeJSON answers with 400 "invalid request body".

#include <string>
#include <string_view>
#include <type_traits>

#include "server/platform/http/json.h"

namespace nvr::api {

template <class T>
T fieldOr(const nvr::json::Ordered& body, std::string_view key, T fallback) {
  using nlohmann::json;
  if (!body.is_object()) throw json::type_error::create(302, "body is not an object", &body);
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  bool kindMatches = true;
  if constexpr (std::is_same_v<T, bool>) {
    kindMatches = it->is_boolean();
  } else if constexpr (std::is_integral_v<T>) {
    kindMatches = it->is_number_integer();
  } else if constexpr (std::is_floating_point_v<T>) {
    kindMatches = it->is_number();
  }
  if (!kindMatches) {
    throw json::type_error::create(302, "unexpected kind of " + std::string(key), &body);
  }
  return it->template get<T>();
}

}  // namespace nvr::api
