/*
 * Checks the parts of import and discovery that work on plain values and need no server or store.
 * parseCSV and multipartField get literal text, and the discovery helpers get cameras, streams and
 * subnets built by hand. Apart from the form field, the cases stand in tables that one loop runs
 * through the function under test.
 */
#include "server/internal/api/cameras/camera_import.h"

#include <gtest/gtest.h>

#include "server/internal/api/cameras/discovery_endpoints.h"

namespace nvr::api {
namespace {

using discovery::DiscoveredCamera;
using discovery::MediaProfile;

TEST(CameraImport, ParseCSV) {
  using E = importEntry;
  struct {
    std::string name, csv;
    std::vector<E> want;
  } cases[] = {
      {"header in capitals with blanks",
       " Name , RTSP_URL \nA,rtsp://a/1\n",
       {E{.Name = "A", .RTSPURL = "rtsp://a/1"}}},
      {"no header, two fields",
       "A,rtsp://a/1\nB,rtsp://b/1",
       {E{.Name = "A", .RTSPURL = "rtsp://a/1"}, E{.Name = "B", .RTSPURL = "rtsp://b/1"}}},
      {"no header, four fields",
       "A,rtsp://a/1,rtsp://a/2,http://a\n",
       {E{.Name = "A",
          .RTSPURL = "rtsp://a/1",
          .SubStreamURL = "rtsp://a/2",
          .ONVIFAddress = "http://a"}}},
      {"credentials only by header",
       "name,rtsp_url,rtsp_username,rtsp_password\nA,rtsp://a/1,u,p\n",
       {E{.Name = "A", .RTSPURL = "rtsp://a/1", .RTSPUsername = "u", .RTSPPassword = "p"}}},
      {"ragged rows and blank lines",
       "rtsp_url,name,extra\r\n\r\nrtsp://a/1\n\nrtsp://b/1,B,x,y\n",
       {E{.RTSPURL = "rtsp://a/1"}, E{.Name = "B", .RTSPURL = "rtsp://b/1"}}},
      {"a later column of the same name wins",
       "name,name,rtsp_url\nA,B,rtsp://a/1\n",
       {E{.Name = "B", .RTSPURL = "rtsp://a/1"}}},
      {"quotes",
       "name,rtsp_url\n  \"Hall, \"\"east\"\"\nside\",rtsp://a/1\n",
       {E{.Name = "Hall, \"east\"\nside", .RTSPURL = "rtsp://a/1"}}},
      {"empty", "", {}},
      {"blank lines only", "\n\r\n\n", {}},
  };
  for (const auto& c : cases) {
    auto got = parseCSV(c.csv);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // In order: a quote inside an unquoted field, a quote that is not closed, and text after a
  // closing quote. Only the start of the message is compared, so the line number and the reason
  // are left open.
  for (std::string bad :
       {"name,rtsp_url\nA\"b,rtsp://a\n", "name,\"rtsp_url\nA,b\n", "\"a\"b,c\n"}) {
    auto got = parseCSV(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("parse CSV: parse error on line "))
        << got.error();
  }
}

TEST(CameraImport, MultipartField) {
  // The content of the second part ends in a line break of its own, followed by the one that
  // belongs to the delimiter; the expected text keeps the first and not the second.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nnope\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cams.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\nA,rtsp://a/1\r\nB,rtsp://b/1\r\n\r\n--XyZ--\r\n";
  auto f = multipartField("multipart/form-data; boundary=XyZ", body, "file");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, "A,rtsp://a/1\r\nB,rtsp://b/1\r\n");
  EXPECT_FALSE(multipartField("multipart/form-data; boundary=XyZ", body, "missing"));
  EXPECT_FALSE(multipartField("multipart/form-data", body, "file"));
  // The first part takes 61 bytes and the second one's disposition header ends at byte 132, so the
  // cut at 120 falls inside that header and the field is not found.
  EXPECT_FALSE(multipartField("multipart/form-data; boundary=XyZ", body.substr(0, 120), "file"));
}

TEST(DiscoveryAdd, StreamsOfAFoundCamera) {
  auto prof = [](int w, int h, std::string url = "rtsp://x/p") {
    return MediaProfile{"t" + std::to_string(w), "n", w, h, std::move(url)};
  };
  // Roles go by width times height among the profiles that have a URL: 1920 x 1080 is 2073600 and
  // becomes main, 640 x 360 is 230400 and becomes sub. Of two equal ones the first is main and the
  // other gets none. A profile without a URL gives no stream at all.
  struct {
    std::string name;
    DiscoveredCamera cam;
    std::vector<std::string> roles;
  } cases[] = {
      {"by area",
       {.Profiles = {prof(1920, 1080), prof(640, 360), prof(1920, 1080)}},
       {"main", "sub", "none"}},
      {"unsized profiles take no part",
       {.Profiles = {prof(0, 360), prof(640, 360), prof(1280, 720)}},
       {"none", "sub", "main"}},
      {"no area anywhere",
       {.Profiles = {prof(0, 0, ""), prof(0, 0), prof(0, 0)}},
       {"main", "none"}},
      {"equal areas: no sub", {.Profiles = {prof(640, 360), prof(640, 360)}}, {"main", "none"}},
      {"main without URL", {.Profiles = {prof(1920, 1080, ""), prof(640, 360)}}, {"main"}},
      {"no URLs", {.Profiles = {prof(1920, 1080, "")}}, {}},
      {"no profiles", {.RTSPURL = "rtsp://a/1", .SubStreamURL = "rtsp://a/2"}, {"main", "sub"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> roles;
    for (const auto& s : discoveredToStreams(c.cam)) roles.push_back(s.Role);
    EXPECT_EQ(roles, c.roles) << c.name;
  }
}

TEST(DiscoveryAdd, MatchingAndSubnets) {
  // Each index points at a different camera, so the result tells which key matched: the MAC
  // address goes before the stream URL, and that before XAddr. MAC addresses are compared as
  // written, so "aa" misses "AA" and the URL decides.
  existingIndex idx;
  models::UUID a = models::UUID::New(), b = models::UUID::New(), x = models::UUID::New();
  idx.mac["AA"] = a;
  idx.rtsp["rtsp://b/1"] = b;
  idx.xaddr["http://x/onvif"] = x;
  struct {
    DiscoveredCamera cam;
    std::optional<models::UUID> want;
  } cases[] = {
      {{.XAddr = "http://x/onvif", .MACAddress = "AA", .RTSPURL = "rtsp://b/1"}, a},
      {{.XAddr = "http://x/onvif", .MACAddress = "aa", .RTSPURL = "rtsp://b/1"}, b},
      {{.RTSPURL = "rtsp://b/1"}, b},
      {{.XAddr = "http://x/onvif", .RTSPURL = "rtsp://c/1"}, x},
      {{.XAddr = "http://y/onvif", .RTSPURL = "rtsp://c/1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findExisting(idx, c.cam), c.want) << c.cam.RTSPURL;

  EXPECT_TRUE(validateSubnets({"10.0.0.0/16", "fd00::/64"}));
  // The first bad subnet in the list is the one reported, whatever follows it.
  struct {
    std::vector<std::string> subnets;
    std::string err;
  } bad[] = {
      {{"10.0.0.0/24", "10.0.0.0/15", "nope"}, R"(subnet "10.0.0.0/15" too large (min /16))"},
      {{"nope", "10.0.0.0/15"}, R"(invalid CIDR "nope": invalid CIDR address: nope)"},
  };
  for (const auto& c : bad) {
    auto st = validateSubnets(c.subnets);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
  }
}

TEST(DiscoveryAdd, StoredCredentialsStay) {
  // The stored stream is found by its URL. Under that URL an empty user name with an empty or
  // masked password takes the stored pair, while values typed anew are kept.
  std::vector<models::CameraStream> stored = {
      {.URL = "rtsp://a/1", .Username = "admin", .Password = "stored"}};
  struct {
    std::string url, user, pass, wantUser, wantPass;
  } cases[] = {
      {"rtsp://a/1", "", "", "admin", "stored"},
      {"rtsp://a/1", "", std::string(kPasswordMask), "admin", "stored"},
      {"rtsp://a/1", "other", "new", "other", "new"},
      {"rtsp://a/2", "", std::string(kPasswordMask), "", ""},  // never the mask itself
  };
  for (const auto& c : cases) {
    std::vector<models::CameraStream> s = {{.URL = c.url, .Username = c.user, .Password = c.pass}};
    keepStoredCredentials(s, stored);
    EXPECT_EQ(s[0].Username, c.wantUser) << c.url << " " << c.pass;
    EXPECT_EQ(s[0].Password, c.wantPass) << c.url << " " << c.pass;
  }
}

}  // namespace
}  // namespace nvr::api
