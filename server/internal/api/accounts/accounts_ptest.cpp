// curl as the client of a node's authentication routes on its listener:
// setup, login, refresh and logout carried by curl's own cookie jar.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test/support/api_server_testing.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

// The jar's line of the refresh cookie ("" when it holds none). curl marks
// HttpOnly cookies with a "#HttpOnly_" prefix on the domain.
std::string jarLine(const std::filesystem::path& jar) {
  std::istringstream lines(testsupport::ReadFile(jar));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tnvr_client_refresh\t") != std::string::npos) return line;
  }
  return "";
}

TEST(AccountsPeer, CurlKeepsTheRefreshCookieFromSetupToLogout) {
  testing::TestNode node;
  ASSERT_TRUE(node.srv->Start());
  const std::string url = fmt::format("http://127.0.0.1:{}", node.srv->Port().value_or(0));
  testsupport::TempDir dir;

  const std::filesystem::path jar = dir.Path() / "jar", out = dir.Path() / "out";
  // Status code on stdout, body in `out`.
  auto post = [&](std::string_view path, std::string_view body = "") {
    std::string cmd = fmt::format(
        "curl -s --max-time 20 -b '{0}' -c '{0}' -o '{1}' -w '%{{http_code}}' -X POST {2}{3}",
        jar.string(), out.string(), url, path);
    if (!body.empty()) cmd += fmt::format(" -H 'Content-Type: application/json' -d '{}'", body);
    return testsupport::RunCommand(cmd).output;
  };
  const std::string creds =
      models::Json{{"login", "admin"}, {"password", testing::kAdminPassword}}.dump();

  ASSERT_EQ(post("/client-api/auth/setup", creds), "200") << testsupport::ReadFile(out);
  std::string afterSetup = jarLine(jar);
  EXPECT_TRUE(afterSetup.starts_with("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t")) << afterSetup;
  auto reply = models::Json::parse(testsupport::ReadFile(out));
  EXPECT_EQ(reply["login"], "admin");
  EXPECT_FALSE(reply.contains("refresh_token"));

  ASSERT_EQ(post("/client-api/auth/login", creds), "200") << testsupport::ReadFile(out);
  std::string afterLogin = jarLine(jar);
  EXPECT_FALSE(afterLogin.empty());

  ASSERT_EQ(post("/client-api/auth/refresh"), "200") << testsupport::ReadFile(out);
  EXPECT_EQ(models::Json::parse(testsupport::ReadFile(out))["user_id"], reply["user_id"]);
  EXPECT_FALSE(jarLine(jar).empty());

  EXPECT_EQ(post("/client-api/auth/logout"), "204");
  EXPECT_EQ(jarLine(jar), "");  // Max-Age=0 made curl drop it
  EXPECT_EQ(post("/client-api/auth/refresh"), "401");
  EXPECT_EQ(testsupport::ReadFile(out), "no refresh token\n");
}

}  // namespace
}  // namespace nvr::api
