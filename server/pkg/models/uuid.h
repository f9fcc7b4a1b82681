#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace nvr::models {

// A 16-byte identifier. The default value is the all-zero UUID, which means
// "none" where a field says so.
class UUID {
 public:
  constexpr UUID() = default;

  // Accepts the forms of nvr::ParseUUID (36 characters in any case, urn:uuid:,
  // braces, 32 hex digits).
  static std::optional<UUID> Parse(std::string_view text);
  // A random version-4 UUID.
  static UUID New();

  // 36-character lower-case text with hyphens.
  std::string String() const;
  bool IsNil() const { return *this == UUID(); }
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  auto operator<=>(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

inline constexpr UUID kNilUUID{};

inline std::ostream& operator<<(std::ostream& os, const UUID& u) { return os << u.String(); }

// JSON: the 36-character text; a text that is not a UUID fails the decode.
void to_json(nlohmann::ordered_json& j, const UUID& u);
void from_json(const nlohmann::ordered_json& j, UUID& u);

}  // namespace nvr::models

template <>
struct std::hash<nvr::models::UUID> {
  size_t operator()(const nvr::models::UUID& u) const noexcept {
    uint64_t h = 0;
    for (uint8_t b : u.Bytes()) h = h * 1099511628211ULL ^ b;
    return static_cast<size_t>(h);
  }
};

template <>
struct fmt::formatter<nvr::models::UUID> : fmt::formatter<std::string_view> {
  auto format(const nvr::models::UUID& u, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
