/*
 * Checks both directions of the SOAP layer: the requests it builds, with password digest, creation
 * time and optional security header, and the replies it parses. Reply tests feed literal XML to
 * ParseReply, then look at the first body element or pass it to a response type's Decode. Expected
 * failures are compared by the start of their message, so detail may follow it.
 */
#include "server/platform/onvif/soap.h"

#include <gtest/gtest.h>

#include <string>

#include "server/platform/onvif/device.h"

namespace nvr::onvif {
namespace {

TEST(Soap, PasswordDigestAndCreated) {
  std::string nonce;
  // The nonce is the raw bytes 0 to 15. It starts with a NUL, so the digest has to cover its full
  // length; read as a C string it would be empty.
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<char>(i));
  // Reference value from an independent SHA-1/Base64 implementation.
  EXPECT_EQ(PasswordDigest(nonce, "2026-12-15T18:00:00.123Z", "pass"),
            "s3hZzNukw5LPVqvifYR4sCEBwHM=");
  // The time is 7 ms past a whole second, so the fraction must be padded to three digits: ".007Z",
  // not ".7Z".
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'821'600'007));
  EXPECT_EQ(FormatCreated(t), "2025-12-15T18:00:00.007Z");
}

TEST(Soap, EnvelopeCarriesTokenOnlyWithCredentials) {
  TokenInput tok{std::string(16, 'x'), std::chrono::system_clock::now()};
  // The '<' in the user name would open a tag if it reached the envelope unescaped.
  Credentials c{"ad<min", "pw"};
  std::string with = BuildEnvelope("<tds:GetDeviceInformation/>", &c, tok);
  std::string without = BuildEnvelope("<tds:GetDeviceInformation/>", nullptr, tok);
  EXPECT_NE(with.find("<wsse:Username>ad&lt;min</wsse:Username>"), std::string::npos);
  EXPECT_NE(with.find("s:mustUnderstand=\"1\""), std::string::npos);
  // Looks for the password directly before a closing tag, which is how it would appear as element
  // text.
  EXPECT_EQ(with.find("pw<"), std::string::npos) << "the password is sent only as its digest";
  EXPECT_EQ(without.find("Security"), std::string::npos);
  // Our own envelope decodes as a reply.
  auto r = ParseReply(without);
  ASSERT_TRUE(r) << r.error();
  EXPECT_STREQ(r->body.name(), "tds:GetDeviceInformation");
}

TEST(Soap, ParseReplyTable) {
  // Padding for a reply longer than kMaxReplyBytes: its case puts 19 characters of tags in front
  // and never closes them, so the cut reply must fail instead of giving a partial R.
  const std::string big(kMaxReplyBytes, ' ');
  struct Case {
    std::string name, xml, want;  // want: first element's local-named text or the error
  } cases[] = {
      {"odd prefixes",
       R"(<e:Envelope xmlns:e="x"><e:Body><q:R xmlns:q="y">ok</q:R></e:Body></e:Envelope>)", "q:R"},
      {"no prefixes", "<Envelope><Header/><Body>\n<R/></Body></Envelope>", "R"},
      {"soap 1.2 fault",
       "<s:Envelope><s:Body><s:Fault><s:Code/><s:Reason><s:Text xml:lang=\"en\">Sender not "
       "authorized</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>",
       "error: soap fault: Sender not authorized"},
      {"soap 1.1 fault",
       "<Envelope><Body><Fault><faultstring>refused</faultstring></Fault></Body></Envelope>",
       "error: soap fault: refused"},
      {"empty body", "<Envelope><Body> </Body></Envelope>",
       "error: unmarshal body: no element in Body"},
      {"no xml", "HTTP garbage", "error: unmarshal envelope"},
      {"truncated", "<Envelope><Body><R>", "error: unmarshal envelope"},
      {"not an envelope", "<html><Body><R/></Body></html>", "error: unmarshal envelope"},
      {"cut at the size limit", "<Envelope><Body><R>" + big, "error: unmarshal envelope"},
      // A DTD with an external entity: never fetched, never expanded.
      {"external entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Envelope><Body><R>&x;</R></Body>"
       "</Envelope>",
       "R"},
      {"billion laughs",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<Envelope><Body><R>&b;</R></Body></Envelope>",
       "R"},
  };
  for (const auto& c : cases) {
    auto r = ParseReply(c.xml);
    // The prefix "error: " is 7 characters, so substr(7) leaves the expected start of the message.
    // The continue keeps failed replies away from the body checks below.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(7))) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->body.name(), c.want) << c.name;
    // "root:" would show up if the external entity had been replaced by the file's content, and
    // "aaaa" if the nested entities had been expanded. The other successful cases contain neither
    // text, so the checks can run for them too.
    EXPECT_EQ(std::string(r->body.child_value()).find("root:"), std::string::npos) << c.name;
    EXPECT_EQ(std::string(r->body.child_value()).find("aaaa"), std::string::npos) << c.name;
  }
}

TEST(Soap, DecodeRepliesByLocalName) {
  // Three profiles: a complete one with an unknown element, one whose width is not a number, and
  // one with no children. The prefixes x and y differ from the envelope's s.
  auto r = ParseReply(R"(<s:Envelope xmlns:s="e"><s:Body><x:GetProfilesResponse xmlns:x="m">
    <x:Profiles token="p&amp;1"><y:Name>main</y:Name><y:VideoEncoderConfiguration><y:Resolution>
      <y:Width> 1920</y:Width><y:Height>1080</y:Height></y:Resolution></y:VideoEncoderConfiguration>
      <y:Unknown/></x:Profiles>
    <x:Profiles token="p2"><y:Name>bad size</y:Name><y:VideoEncoderConfiguration><y:Resolution>
      <y:Width>wide</y:Width></y:Resolution></y:VideoEncoderConfiguration></x:Profiles>
    <x:Profiles token="p3"/>
    </x:GetProfilesResponse></s:Body></s:Envelope>)");
  ASSERT_TRUE(r) << r.error();
  auto p = GetProfilesResponse::Decode(r->body);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Profiles.size(), 3u);
  EXPECT_EQ(p->Profiles[0].Token, "p&1");
  EXPECT_EQ(p->Profiles[0].Name, "main");
  // The source text is " 1920", so a leading space must not spoil the number.
  EXPECT_EQ(p->Profiles[0].Width, 1920);
  EXPECT_EQ(p->Profiles[0].Height, 1080);
  // "wide" gives 0 for this field alone; it does not fail the reply or drop the profile. Missing
  // elements, as in the third profile, read as 0 as well.
  EXPECT_EQ(p->Profiles[1].Width, 0);
  EXPECT_EQ(p->Profiles[2].Height, 0);

  auto ni = ParseReply(R"(<Envelope><Body><GetNetworkInterfacesResponse>
    <NetworkInterfaces><Info><HwAddress>aa:aa</HwAddress></Info></NetworkInterfaces>
    <NetworkInterfaces><Info><HwAddress>bb:bb</HwAddress></Info></NetworkInterfaces>
    <NetworkInterfaces/></GetNetworkInterfacesResponse></Body></Envelope>)");
  ASSERT_TRUE(ni);
  // The last address present wins: "bb:bb" replaces "aa:aa", and the empty third interface does
  // not clear it.
  EXPECT_EQ(GetNetworkInterfacesResponse::Decode(ni->body)->HwAddress, "bb:bb");
}

TEST(Soap, ReplaceHostPort) {
  // The new address replaces host and port together: with plain "host" the old port goes too. User
  // and password are dropped, path and query stay, and input without a scheme comes back
  // unchanged.
  struct {
    std::string xaddr, addr, want;
  } cases[] = {
      {"http://10.0.0.5/onvif/media", "127.0.0.10:8080", "http://127.0.0.10:8080/onvif/media"},
      {"http://user:pw@10.0.0.5:80/x?y", "[fe80::1]:80", "http://[fe80::1]:80/x?y"},
      {"http://10.0.0.5:80", "host", "http://host"},
      {"/relative", "host", "/relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceHostPort(c.xaddr, c.addr), c.want) << c.xaddr;
}

}  // namespace
}  // namespace nvr::onvif
