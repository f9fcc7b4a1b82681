/*
 * Turns environment variables into typed fields in one pass. Bind looks up each variable, falls
 * back to its default text, and lets the type of the target pointer choose the parse overload. An
 * overload returns an empty view on success or the wanted kind on failure, and Bind collects
 * failures into one message, so a bad variable does not stop the ones after it from being filled.
 */
#include "server/platform/env/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "server/platform/core/time.h"

namespace nvr::env {
namespace {

// Each returns the kind of value it wanted when `text` does not parse.
std::string_view parse(std::string_view text, std::string* out) {
  *out = std::string(text);
  return {};
}

std::string_view parse(std::string_view text, int32_t* out) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes a minus but no plus, so the plus is stripped first. Comparing the signs then
  // refuses "+-5": its remainder "-5" starts with a minus while the text does not.
  if (digits.empty() || digits.starts_with('-') != text.starts_with('-')) return "integer";
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return "integer";
  *out = v;
  return {};
}

std::string_view parse(std::string_view text, bool* out) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != kTrue.end()) {
    *out = true;
  } else if (std::ranges::find(kFalse, text) != kFalse.end()) {
    *out = false;
  } else {
    return "boolean";
  }
  return {};
}

std::string_view parse(std::string_view text, double* out) {
  double v = 0;
  // Unlike the integer overload, no plus is stripped here, so "+0.5" is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also takes "inf" and "nan", which are no decimal numbers.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return "float";
  *out = v;
  return {};
}

std::string_view parse(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  if (text.empty()) return {};
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    // At the last item comma is npos, so the count is huge and substr clamps it to the rest of the
    // text.
    out->emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

}  // namespace

Status Bind(std::span<const Var> vars, const Getenv& getenv) {
  std::string problems;
  for (const Var& v : vars) {
    std::string name(v.name);
    const char* set = getenv(name.c_str());
    std::string_view text = set && *set ? std::string_view(set) : v.default_text;
    std::string_view wanted =
        std::visit([&](auto* target) { return parse(text, target); }, v.target);
    if (wanted.empty()) continue;
    if (!problems.empty()) problems += "; ";
    problems += fmt::format("{}: invalid {} {}", v.name, wanted, Quote(text));
  }
  if (!problems.empty()) return Fail(std::move(problems));
  return Ok();
}

}  // namespace nvr::env
