#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/platform/core/error.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

// The JSON house rules of every reply and request body.
namespace nvr::json {

using Ordered = nlohmann::ordered_json;  // records: fields in declaration order
using Sorted = nlohmann::json;           // maps written in byte order of their keys

// Compact text: invalid UTF-8 becomes U+FFFD, non-ASCII stays UTF-8, and
// < > & U+2028 U+2029 are escaped so the text is safe inside HTML.
std::string Dump(const Ordered& v);
std::string Dump(const Sorted& v);

// Content-Type application/json, then the status, then the text and "\n".
void Reply(http::ResponseWriter& w, const Ordered& v, int status = 200);
void Reply(http::ResponseWriter& w, const Sorted& v, int status = 200);

// The first JSON value of `text`; what follows it is ignored. Empty input is
// the error "EOF"; nesting deeper than 512 levels is refused. A parse error
// says what failed and where, never the text the parser read.
Result<Ordered> Decode(std::string_view text);
// Reads the body (wrap it in LimitBody first) and decodes its first value.
Result<Ordered> DecodeBody(http::BodyReader& body);

// An object member by its exact name, else by the first name that matches
// without regard to letter case; null counts as absent.
const Ordered* Field(const Ordered& obj, std::string_view name);

// For routes that answer null for an empty list.
template <class T>
Ordered NullIfEmpty(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return Ordered(v);
}

// Integral doubles below 2^53 as integers, so stored text stays readable.
Ordered Number(double x);

}  // namespace nvr::json
