#include "server/pkg/models/uuid.h"

#include "server/pkg/models/json.h"
#include "server/platform/core/ids.h"

namespace nvr::models {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::optional<UUID> UUID::Parse(std::string_view text) {
  std::optional<std::string> canonical = nvr::ParseUUID(text);
  if (!canonical) return std::nullopt;
  UUID u;
  size_t n = 0;
  for (size_t i = 0; i + 1 < canonical->size() && n < 16;) {
    if ((*canonical)[i] == '-') {
      ++i;
      continue;
    }
    u.bytes_[n++] =
        static_cast<uint8_t>(hexValue((*canonical)[i]) << 4 | hexValue((*canonical)[i + 1]));
    i += 2;
  }
  return u;
}

UUID UUID::New() { return *Parse(nvr::NewUUID()); }

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xf]);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const UUID& u) { j = u.String(); }

void from_json(const nlohmann::ordered_json& j, UUID& u) {
  std::optional<UUID> parsed = UUID::Parse(j.get<std::string>());
  if (!parsed) detail::ThrowInvalid(j, "invalid UUID");
  u = *parsed;
}

}  // namespace nvr::models
