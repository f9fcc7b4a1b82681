/*
 * Stores header fields in one flat vector and finds them by a linear scan that ignores ASCII case.
 * Set and Add bring a new name into canonical form, while lookups compare through EqualFold, so
 * the caller's spelling does not matter.
 */
#include "server/platform/http/headers.h"

#include <algorithm>

namespace nvr::http {

namespace {
// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would read past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left as it is, like Go
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

// The pointer refers into fields_, so a later Set, Add or Del can invalidate it.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  // The first match keeps its place and later duplicates go: A:1, B:2, a:3 with A set to 9 becomes
  // A:9, B:2.
  it->second = std::move(value);
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace nvr::http
