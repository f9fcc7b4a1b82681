/*
 * Builds SOAP requests and takes replies apart. For a request with credentials, the creation time
 * is formatted once, hashed together with the nonce and password, and placed in the header beside
 * the nonce, so that the device can repeat the calculation without receiving the password itself.
 * A reply is parsed into a document of its own, checked for an envelope and a fault, and returned
 * as its first body element.
 */
#include "server/platform/onvif/soap.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <ctime>

#include "server/platform/core/ids.h"
#include "server/platform/onvif/xml.h"

namespace nvr::onvif {

namespace {

constexpr std::string_view kNsWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kNsWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest";
constexpr std::string_view kBase64Type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
    "#Base64Binary";

// Returns the 20 raw digest bytes, not hex text; PasswordDigest encodes them as 28 Base64
// characters.
std::string sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("sha1 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(md), n);
}

// SOAP 1.2 puts the text in Reason/Text; faultstring is the SOAP 1.1 form, tried when the former
// is absent.
std::string faultReason(pugi::xml_node fault) {
  if (auto reason = Child(fault, "Reason")) {
    if (auto text = Child(reason, "Text")) return text.child_value();
  }
  return ChildText(fault, "faultstring");
}

}  // namespace

// Both sides must hash identical bytes: the nonce goes in raw, not in its Base64 form, and created
// exactly as it is sent.
std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password) {
  std::string in;
  in.reserve(nonce.size() + created.size() + password.size());
  in.append(nonce).append(created).append(password);
  return Base64Encode(sha1(in));
}

std::string FormatCreated(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds and the millisecond rest come from one count: 1500 ms after the epoch gives
  // "1970-01-01T00:00:01.500Z".
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string BuildEnvelope(std::string_view bodyXml, const Credentials* creds,
                          const TokenInput& token) {
  std::string header;
  if (creds != nullptr) {
    // One string serves both the digest and the Created element; formatting it differently in
    // either place would make the digest fail to match.
    std::string created = FormatCreated(token.created);
    // Only the user name needs escaping, as the Base64 values and the timestamp contain no XML
    // special characters.
    header = fmt::format(
        "<s:Header><wsse:Security s:mustUnderstand=\"1\"><wsse:UsernameToken>"
        "<wsse:Username>{}</wsse:Username>"
        "<wsse:Password Type=\"{}\">{}</wsse:Password>"
        "<wsse:Nonce EncodingType=\"{}\">{}</wsse:Nonce>"
        "<wsu:Created>{}</wsu:Created>"
        "</wsse:UsernameToken></wsse:Security></s:Header>",
        XmlEscape(creds->Username), kPasswordDigestType,
        PasswordDigest(token.nonce, created, creds->Password), kBase64Type,
        Base64Encode(token.nonce), created);
  }
  // bodyXml is inserted as it stands, so the caller must already have escaped the values inside
  // it.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"{}\" xmlns:tds=\"{}\" xmlns:trt=\"{}\" xmlns:tt=\"{}\" "
      "xmlns:wsse=\"{}\" xmlns:wsu=\"{}\">{}<s:Body>{}</s:Body></s:Envelope>",
      kNsEnvelope, kNsDevice, kNsMedia, kNsSchema, kNsWsse, kNsWsu, header, bodyXml);
}

Result<Reply> ParseReply(std::string_view bytes) {
  // On the heap and shared, because the returned node is only a handle into this document and
  // would dangle without it.
  auto doc = std::make_shared<pugi::xml_document>();
  // Default flags: no DOCTYPE processing, so no entity of the reply is expanded.
  pugi::xml_parse_result res = doc->load_buffer(bytes.data(), bytes.size());
  if (!res) return Fail(fmt::format("unmarshal envelope: {}", res.description()));
  pugi::xml_node root = doc->document_element();
  if (LocalName(root.name()) != "Envelope") {
    return Fail(fmt::format("unmarshal envelope: root element {} is no Envelope", root.name()));
  }
  pugi::xml_node first;
  // Skips text and other non-element nodes; without a Body the loop does not run and first stays
  // null.
  for (pugi::xml_node c = Child(root, "Body").first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      first = c;
      break;
    }
  }
  if (!first) return Fail("unmarshal body: no element in Body");
  if (LocalName(first.name()) == "Fault") {
    return Fail(fmt::format("soap fault: {}", faultReason(first)));
  }
  return Reply{std::move(doc), first};
}

}  // namespace nvr::onvif
