#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nvr::http {

// "x-request-id" -> "X-Request-Id"
std::string CanonicalHeaderKey(std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);

// A header multimap: names are kept in canonical form, lookups ignore case,
// and the insertion order is the order on the wire.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  const std::string* Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace nvr::http
