/*
 * Converts between UUID text and its 16 bytes for callers and for JSON, with one route in, since
 * New and the JSON decoder both go through Parse.
 */
#include "server/pkg/models/uuid.h"

#include "server/pkg/models/json.h"
#include "server/platform/core/ids.h"
#include "server/platform/core/url_text.h"

namespace nvr::models {

std::optional<UUID> UUID::Parse(std::string_view text) {
  std::optional<std::string> canonical = nvr::ParseUUID(text);
  if (!canonical) return std::nullopt;
  UUID u;
  size_t n = 0;
  for (size_t i = 0; i + 1 < canonical->size() && n < 16;) {
    // Hyphens are stepped over singly, so a digit pair never straddles one.
    if ((*canonical)[i] == '-') {
      ++i;
      continue;
    }
    // The first digit is the high half: "6b" gives 6 << 4 | 11 = 0x6b.
    u.bytes_[n++] = static_cast<uint8_t>(HexDigitValue((*canonical)[i]) << 4 |
                                         HexDigitValue((*canonical)[i + 1]));
    i += 2;
  }
  return u;
}

UUID UUID::New() { return *Parse(nvr::NewUUID()); }

std::string UUID::String() const { return FormatUUID(bytes_); }

void to_json(nlohmann::ordered_json& j, const UUID& u) { j = u.String(); }

void from_json(const nlohmann::ordered_json& j, UUID& u) {
  std::optional<UUID> parsed = UUID::Parse(j.get<std::string>());
  if (!parsed) detail::ThrowInvalid(j, "invalid UUID");
  u = *parsed;
}

}  // namespace nvr::models
