// curl against a running API server on a loopback port: every gate of the
// chain as a client on the wire sees it, over a real store with real tokens.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test/support/api_server_testing.h"
#include "test/support/files.h"
#include "test/support/process.h"

namespace nvr::api {
namespace {

struct RawReply {
  int status = 0;
  std::string headers;  // the raw header block
  std::string body;

  // The first value of `name` (case-insensitive), "" when absent.
  std::string header(std::string_view name) const {
    // Only '\n' ends a line for getline, so the '\r' of each header line is still there and has to
    // be stripped before the value is returned.
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      // The colon must sit exactly where the name ends: for "Allow" that is index 5. This drops
      // longer and shorter names and lines without a colon, such as the status line, and it keeps
      // std::equal from reading past the end of a short line.
      if (colon != name.size()) continue;
      if (!std::equal(name.begin(), name.end(), line.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        continue;
      }
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "";
  }
};

class ServerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. The port is read only after Start,
    // and 0 stands for having none.
    ASSERT_TRUE(node.srv->Start());
    port = node.srv->Port().value_or(0);
    ASSERT_NE(port, 0);
    admin = node.setupAdmin();
    // This user holds live_view and nothing else, which is what makes the group list answer 403 to
    // a valid token.
    viewer = node.userWith(admin, "viewer", {"live_view"});
  }

  // curl with `args` (method, headers) on `path`.
  RawReply curl(std::string_view args, std::string_view path) {
    auto head = node.dir.Path() / "head", out = node.dir.Path() / "out";
    // A reply without a body may leave curl's output file unwritten, so the files of the previous
    // call go first. Otherwise their text would be read as part of this reply.
    std::filesystem::remove(head);
    std::filesystem::remove(out);
    // The headers and the body go to files, so the status code written by -w is all that is left
    // on stdout for atoi. The doubled braces come out of fmt as %{http_code}.
    std::string cmd = fmt::format(
        "curl -s --max-time 20 -D '{}' -o '{}' -w '%{{http_code}}' {} 'http://127.0.0.1:{}{}'",
        head.string(), out.string(), args, port, path);
    testsupport::CommandResult r = testsupport::RunCommand(cmd);
    // Without -f curl exits 0 on a 4xx as well, so a failure here means the transfer broke, not
    // that the server refused.
    EXPECT_EQ(r.exitCode, 0) << cmd;
    return RawReply{std::atoi(r.output.c_str()), testsupport::ReadFile(head),
                    testsupport::ReadFile(out)};
  }
  static std::string bearer(std::string_view token) {
    return fmt::format("-H 'Authorization: Bearer {}'", token);
  }

  testing::TestNode node;
  uint16_t port = 0;
  std::string admin, viewer;
};

TEST_F(ServerPeer, EveryGateAnswersOnTheWire) {
  const std::string secret = fmt::format("-H 'X-Cluster-Secret: {}'", testing::kClusterSecret);
  // No camera has this fresh id. The two PATCH rows that use it are answered before a camera would
  // matter.
  const std::string camera = "/client-api/cameras/" + models::UUID::New().String();
  struct Case {
    std::string_view name;
    std::string args, path;
    int status;
    std::string_view body;  // checked when not empty
    std::string_view allow = "";
  };
  // The PATCH pair fixes the order of the gates: without a token it is 401, and only with one does
  // the method count and give 405. The lower-case row sends a valid admin token, so the spelling
  // of the scheme alone is what gets refused.
  const Case cases[] = {
      {"no token", "", "/client-api/groups", 401, "unauthorized\n"},
      {"lower-case bearer", fmt::format("-H 'Authorization: bearer {}'", admin),
       "/client-api/groups", 401, "unauthorized\n"},
      {"without the permission", bearer(viewer), "/client-api/groups", 403, "forbidden\n"},
      {"with the permission", bearer(admin), "/client-api/groups/permissions", 200, ""},
      {"token in the query", "", "/client-api/groups/permissions?token=" + admin, 200, ""},
      {"internal without the secret", "", "/internal/sync/seq", 403, "forbidden\n"},
      {"internal with a wrong secret", "-H 'X-Cluster-Secret: wrong'", "/internal/sync/seq", 403,
       "forbidden\n"},
      {"internal with the secret", secret, "/internal/sync/seq", 200, ""},
      {"outside the areas", "", "/index.html", 404, "404 page not found\n"},
      {"area root", "", "/client-api", 404, "404 page not found\n"},
      {"unknown client route", bearer(admin), "/client-api/nothing", 404, "404 page not found\n"},
      {"wrong method", "-X PATCH " + bearer(admin), camera, 405, "", "DELETE, GET, HEAD, PUT"},
      {"wrong method before the token", "-X PATCH", camera, 401, "unauthorized\n"},
      {"POST to health", "-X POST", "/health", 405, "", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = curl(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rows with an empty body, the 200s and the 405s, leave text and content type unchecked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header("Allow"), c.allow);
    }
    // These requests send no id, so the server makes one, 36 characters like a printed UUID, and
    // refusals carry it too.
    EXPECT_EQ(r.header("X-Request-ID").size(), 36u);
  }
}

TEST_F(ServerPeer, HealthNeedsNothingAndTheLogSeesTheClient) {
  RawReply r = curl("-H 'X-Request-ID: abc'", "/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Request-ID"), "abc");
  // ordered_json keeps the members as they stand in the text, so the key check covers their order
  // on the wire. The plain json type would sort them by name and hide a change.
  auto body = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "cluster_id", "node_id", "status"}));
  EXPECT_EQ(body["node_id"], node.cluster.NodeID().String());
  EXPECT_EQ(body["cluster_id"], "test-cluster");

  // HEAD: the headers of the GET, Content-Length included, and no body.
  RawReply head = curl("-I", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");

  // The HEAD request sent no id of its own, so "abc" picks out the entry of the GET.
  auto entries = node.logs->WithMsg("http");
  auto mine = std::ranges::find_if(entries, [](auto& e) { return e["request_id"] == "abc"; });
  ASSERT_NE(mine, entries.end());
  EXPECT_EQ((*mine)["ip"], "127.0.0.1");
  EXPECT_EQ((*mine)["status"], 200);
}

}  // namespace
}  // namespace nvr::api
