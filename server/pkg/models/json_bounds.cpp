#include "server/pkg/models/json_bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace nvr::models {

namespace {

// Counts the nesting and stops the parse at the first level too many.
class depthCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit depthCheck(int maxDepth) : maxDepth_(maxDepth) {}
  bool tooDeep() const { return tooDeep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  const int maxDepth_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

const Error ErrNotJSON = Error::Fixed("invalid json");

Status CheckJSON(std::string_view text, JSONBounds b) {
  if (text.size() > b.maxBytes) return Fail(fmt::format("json larger than {} bytes", b.maxBytes));
  depthCheck check(b.maxDepth);
  bool ok = Json::sax_parse(text, &check);
  if (check.tooDeep()) return Fail(fmt::format("json nested deeper than {} levels", b.maxDepth));
  if (!ok) return Fail(ErrNotJSON);
  return Ok();
}

int Depth(const Json& v) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> open{{&v, 0}};
  while (!open.empty()) {
    auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *at) open.emplace_back(&child, depth + 1);
  }
  return deepest;
}

Json ParseTrimmed(std::string_view text, int maxDepth) {
  // For a container's start the parser passes the number of containers
  // around it; one refused is built neither in itself nor in its parent.
  auto keep = [maxDepth](int around, Json::parse_event_t ev, Json&) {
    bool opens = ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start;
    return !opens || around < maxDepth;
  };
  Json v = Json::parse(text, keep, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json(nullptr) : v;
}

}  // namespace nvr::models
