// curl as the client of the authentication routes on a loopback server:
// setup, login, refresh and logout carried by curl's own cookie jar.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/internal/api/accounts/client_auth_endpoints.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/testing.h"
#include "test/support/api_testing.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The jar's line of the refresh cookie ("" when it holds none). curl marks
// HttpOnly cookies with a "#HttpOnly_" prefix on the domain.
std::string jarLine(const std::filesystem::path& jar) {
  std::istringstream lines(readFile(jar));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tnvr_client_refresh\t") != std::string::npos) return line;
  }
  return "";
}

TEST(AccountsPeer, CurlKeepsTheRefreshCookieFromSetupToLogout) {
  testsupport::TempDir dir;
  std::unique_ptr<storage::Storage> db =
      storage::New(storage::testing::OpenMigrated(dir.Path() / "nvr.db"));
  auth::testing::StorageUsers tokenStore(*db);
  auth::ClientService tokens(tokenStore);
  testing::FakeEventBus eb;
  auth::rateLimiter limiter(1.0 / 6, 10);
  clientAuthHandlers h(base{log::Logger()}, tokens, *db, *db, eb, limiter);

  http::Mux mux;
  auto route = [&](std::string_view pattern, auto fn) {
    mux.Handle(pattern, [&h, fn](http::ResponseWriter& w, http::Request& r) { (h.*fn)(w, r); });
  };
  route("POST /client-api/auth/setup", &clientAuthHandlers::clientAuthSetup);
  route("POST /client-api/auth/login", &clientAuthHandlers::clientAuthLogin);
  route("POST /client-api/auth/refresh", &clientAuthHandlers::clientAuthRefresh);
  route("POST /client-api/auth/logout", &clientAuthHandlers::clientAuthLogout);
  http::testing::TestServer srv(mux.AsHandler());
  ASSERT_NE(srv.Port(), 0);

  const std::filesystem::path jar = dir.Path() / "jar", out = dir.Path() / "out";
  // Status code on stdout, body in `out`.
  auto post = [&](std::string_view path, std::string_view body = "") {
    std::string cmd = fmt::format(
        "curl -s --max-time 20 -b '{0}' -c '{0}' -o '{1}' -w '%{{http_code}}' -X POST {2}{3}",
        jar.string(), out.string(), srv.URL(), path);
    if (!body.empty()) cmd += fmt::format(" -H 'Content-Type: application/json' -d '{}'", body);
    return testsupport::RunCommand(cmd).output;
  };
  const std::string creds = R"({"login":"admin","password":"s3cret-pass"})";

  ASSERT_EQ(post("/client-api/auth/setup", creds), "200") << readFile(out);
  std::string afterSetup = jarLine(jar);
  EXPECT_TRUE(afterSetup.starts_with("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t")) << afterSetup;
  auto reply = models::Json::parse(readFile(out));
  EXPECT_EQ(reply["login"], "admin");
  EXPECT_FALSE(reply.contains("refresh_token"));

  ASSERT_EQ(post("/client-api/auth/login", creds), "200") << readFile(out);
  std::string afterLogin = jarLine(jar);
  EXPECT_FALSE(afterLogin.empty());

  ASSERT_EQ(post("/client-api/auth/refresh"), "200") << readFile(out);
  EXPECT_EQ(models::Json::parse(readFile(out))["user_id"], reply["user_id"]);
  EXPECT_FALSE(jarLine(jar).empty());

  EXPECT_EQ(post("/client-api/auth/logout"), "204");
  EXPECT_EQ(jarLine(jar), "");  // Max-Age=0 made curl drop it
  EXPECT_EQ(post("/client-api/auth/refresh"), "401");
  EXPECT_EQ(readFile(out), "no refresh token\n");
}

}  // namespace
}  // namespace nvr::api
