// Every road a URL takes out of the node (replies, error texts, log lines,
// the access log's bodies) masks the password of every form of user
// information the same way, and still shows the host.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/cameras/camera_views.h"
#include "server/internal/api/http/log_masking.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/url_text.h"

namespace nvr::api {
namespace {

TEST(URLCarriers, EveryFormOfAPasswordIsMaskedOnEveryRoad) {
  struct Form {
    std::string name, url;
    std::vector<std::string> secrets;  // the password's parts
  };
  const std::vector<Form> forms = {
      {"plain", "rtsp://admin:QZ01a@host/cam", {"QZ01a"}},
      {"at sign", "rtsp://admin:QZ02a@QZ02b@host/cam", {"QZ02a", "QZ02b"}},
      {"hash", "rtsp://admin:QZ03a#QZ03b@host/cam", {"QZ03a", "QZ03b"}},
      {"slash", "rtsp://admin:QZ04a/QZ04b@host/cam", {"QZ04a", "QZ04b"}},
      {"question mark", "rtsp://admin:QZ05a?QZ05b@host/cam", {"QZ05a", "QZ05b"}},
      {"digits then a slash", "rtsp://admin:2580/QZ06b@host/cam", {"2580", "QZ06b"}},
      {"user name holding a hash", "rtsp://ad#min:QZ07a@host/cam", {"QZ07a"}},
      {"at sign, colon, hash, at sign",
       "rtsp://admin:QZ10a@QZ10b:QZ10c#QZ10d@host/cam",
       {"QZ10a", "QZ10b", "QZ10c", "QZ10d"}},
      {"at sign then hash", "rtsp://admin:QZ41a@QZ41b#QZ41c@host/cam", {"QZ41a", "QZ41b", "QZ41c"}},
      {"at sign then slash",
       "rtsp://admin:QZ43a@QZ43b/QZ43c@host/cam",
       {"QZ43a", "QZ43b", "QZ43c"}},
      {"at sign then question mark",
       "rtsp://admin:QZ44a@QZ44b?QZ44c@host/cam",
       {"QZ44a", "QZ44b", "QZ44c"}},
      {"at sign then slash, a port",
       "rtsps://admin:QZ45a@QZ45b/QZ45c@host:322/cam",
       {"QZ45a", "QZ45b", "QZ45c"}},
      {"at sign then hash, over HLS",
       "https://admin:QZ46a@QZ46b#QZ46c@host/live.m3u8",
       {"QZ46a", "QZ46b", "QZ46c"}},
      {"at sign then question mark, IPv6",
       "http://admin:QZ47a@QZ47b?QZ47c@[::1]:8080/a.m3u8",
       {"QZ47a", "QZ47b", "QZ47c"}},
  };
  struct Road {
    std::string name;
    std::function<std::string(const std::string&)> carry;
  };
  const std::vector<Road> roads = {
      {"camera reply", [](const std::string& url) { return maskURLPassword(url); }},
      {"error text", [](const std::string& url) { return models::RedactURL(url); }},
      {"log line",
       [](const std::string& url) { return RedactURLsInText("dial " + url + ": 401"); }},
      {"access log, free text",
       [](const std::string& url) { return redactURLs("GET " + url + " 401"); }},
      {"access log, JSON body",
       [](const std::string& url) {
         return maskRequestBody(models::Json{{"url", url}}.dump(), "application/json", false);
       }},
      {"access log, JSON reply",
       [](const std::string& url) {
         return maskResponseBody(models::Json{{"error", "bad " + url}}.dump(), "application/json",
                                 false);
       }},
      {"camera validation",
       [](const std::string& url) {
         // A scheme the node does not take: the refusal quotes the URL.
         auto got = validateStreams({{.URL = "ftp" + url.substr(url.find(':')), .Role = "main"}});
         return got ? std::string("accepted") : got.error().Message();
       }},
  };
  for (const Form& f : forms) {
    for (const Road& r : roads) {
      SCOPED_TRACE(f.name + " on the " + r.name + ": " + f.url);
      const std::string shown = r.carry(f.url);
      for (const std::string& secret : f.secrets) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
      }
      const bool hostShown = shown.find("@host") != std::string::npos ||
                             shown.find("://host") != std::string::npos ||
                             shown.find("[::1]") != std::string::npos;
      // A URL that hides its user information from a parser is refused
      // without being quoted.
      if (shown != kStreamURLHidesUserinfo) EXPECT_TRUE(hostShown) << shown;
    }
  }
}

}  // namespace
}  // namespace nvr::api
