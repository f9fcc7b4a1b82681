#pragma once

// SOAP 1.2 envelopes for ONVIF: the WS-Security UsernameToken that goes with
// every request that has credentials, and the decoding of replies.

#include <chrono>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"

namespace nvr::onvif {

inline constexpr std::string_view kNsEnvelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kNsSchema = "http://www.onvif.org/ver10/schema";

// Replies are read up to this size and cut there.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

struct Credentials {
  std::string Username;
  std::string Password;
};

// One UsernameToken's inputs; `nonce` is the raw bytes.
struct TokenInput {
  std::string nonce;
  std::chrono::system_clock::time_point created;
};

// Base64(SHA1(nonce ‖ created ‖ password)).
std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password);
// "YYYY-MM-DDTHH:MM:SS.mmmZ"
std::string FormatCreated(std::chrono::system_clock::time_point t);

// The envelope around `bodyXml` (the operation element, prefixes tds, trt and
// tt declared), with a UsernameToken in the header when `creds` are given.
std::string BuildEnvelope(std::string_view bodyXml, const Credentials* creds,
                          const TokenInput& token);

// The first element of a reply's Body; it keeps its document alive.
struct Reply {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node body;
};

// Fails with "unmarshal envelope: ..." for bytes that are no XML document,
// "unmarshal body: ..." without an element in Body, and "soap fault: <reason>"
// when that element is a Fault.
Result<Reply> ParseReply(std::string_view bytes);

}  // namespace nvr::onvif
