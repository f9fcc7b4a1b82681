// Three node programs on loopback addresses of their own, each set up apart
// by its own administrator and started with NVR_API_ADDRESS, then joined
// through the client routes with join tokens as README's "Joining nodes"
// says: every member is listed with its API address, what one node makes
// reaches the others, incidents are pushed everywhere, a killed node leaves
// the live list and comes back, a removed node takes a fresh identity. A node
// started without NVR_API_ADDRESS is named in the log, once. Two nodes left
// at the default name are told which variable to set.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "test/e2e/node_cluster.h"
#include "test/support/files.h"
#include "test/support/source_dir.h"

namespace nvr::testnodes {
namespace {

using namespace std::chrono_literals;

// One python3-websockets client of a node's event stream waiting for one
// message (events_wait.py); open once Connected() is true.
class EventsClient {
 public:
  EventsClient(const NodeProcess& node, const std::filesystem::path& out, std::string_view type,
               std::string_view key, std::string_view value)
      : out_(out),
        proc_({"/usr/bin/python3", testsupport::SourcePath("test/e2e/events_wait.py").string(),
               node.Base(), node.Admin(), std::string(type), std::string(key), std::string(value)},
              out) {}

  bool Connected() const { return lines().size() >= 1 && lines()[0] == "connected"; }
  // The data of the message, once it came; {} when the client gave up.
  Json Await() {
    proc_.Wait();
    std::vector<std::string> got = lines();
    Json data = got.size() >= 2 ? Json::parse(got[1], nullptr, false) : Json();
    return data.is_object() ? data : Json::object();
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(out_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::filesystem::path out_;
  testsupport::Process proc_;
};

std::set<std::string> loginsOn(const NodeProcess& n) {
  std::set<std::string> out;
  Reply r = n.Call("GET", "/client-api/client-users", n.Admin());
  if (r.body.is_array()) {
    for (const Json& u : r.body) out.insert(u.value("login", "") + ":" + u.value("group_id", ""));
  }
  return out;
}

std::vector<std::string> groupsNamed(const NodeProcess& n, std::string_view name) {
  std::vector<std::string> ids;
  Reply r = n.Call("GET", "/client-api/groups", n.Admin());
  if (r.body.is_array()) {
    for (const Json& g : r.body)
      if (g.value("name", "") == name) ids.push_back(g.value("id", ""));
  }
  return ids;
}

// The members node n warned of as advertising no API address ("node-2", or
// "node-2 (itself)"), one entry a warning.
std::multiset<std::string> warnedOfNoAPIAddress(const NodeProcess& n) {
  std::multiset<std::string> out;
  std::istringstream in(n.Log());
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("msg", "").find("NVR_API_ADDRESS") == std::string::npos) continue;
    out.insert(j.value("node", "") + (j.value("local", false) ? " (itself)" : ""));
  }
  return out;
}

// Node n's "cluster: node joined" lines for the member named `name`.
size_t joinsSeen(const NodeProcess& n, std::string_view name) {
  return std::ranges::count_if(n.LogLines("cluster: node joined"),
                               [&](const Json& j) { return j.value("name", "") == name; });
}

TEST(NodeCluster, MembershipReplicationIncidentsAndRemoval) {
  NodeCluster c(3, "cluster-membership");
  ASSERT_TRUE(Succeeded(c.StartAll()));
  ASSERT_TRUE(Succeeded(c.SetUpAdmins()));
  // Each node made its administrators' group on its own, under the one id.
  const std::vector<std::string> admins = groupsNamed(c[1], "Administrators");
  ASSERT_EQ(admins.size(), 1u);
  const std::string adminGroup = admins[0];
  for (int n = 2; n <= 3; ++n) EXPECT_EQ(groupsNamed(c[n], "Administrators"), admins);

  ASSERT_TRUE(Succeeded(c.Join(1, 2)));
  // Node 3 by curl: its token, then add-node through node 1.
  Reply token = c[3].Curl("POST", "/client-api/cluster/join-token", c[3].Admin(), Json::object());
  ASSERT_EQ(token.status, 200) << token.text;
  EXPECT_EQ(token.body.value("token", "").size(), 32u);
  Reply add = c[1].Curl("POST", "/client-api/cluster/add-node", c[1].Admin(),
                        Json{{"address", c[3].APIAddr()}, {"join_token", token.body["token"]}});
  EXPECT_EQ(add.status, 200) << add.text;

  const std::vector<std::string> all{c[1].NodeID(), c[2].NodeID(), c[3].NodeID()};
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(Eventually([&] { return c.LiveNodes(n) == all; })) << "node " << n;
  const std::string clusterID = c[1].Call("GET", "/health").body.value("cluster_id", "");
  for (int n = 2; n <= 3; ++n) {
    EXPECT_EQ(c[n].Curl("GET", "/health").body.value("cluster_id", ""), clusterID);
    Reply view = c[n].Curl("GET", "/client-api/cluster", c[n].Admin());
    EXPECT_EQ(view.body.value("node_count", 0), 3) << view.text;
  }
  // Each member with the address its peers reach its API on, which
  // cluster-wide reads (segments, exports) go to.
  for (int n = 1; n <= 3; ++n) {
    Reply view = c[n].Call("GET", "/client-api/cluster", c[n].Admin());
    std::map<std::string, std::string> listed;
    for (const Json& m : view.body.value("nodes", Json::array()))
      listed[m.value("id", "")] = m.value("api_address", "");
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{c[1].NodeID(), c[1].Base()},
                                                          {c[2].NodeID(), c[2].Base()},
                                                          {c[3].NodeID(), c[3].Base()}}))
        << "node " << n << ": " << view.text;
  }

  // Made on node 1: a group, a user in it, a user among the administrators,
  // a camera (disabled: nothing needs to record it).
  Reply group = c[1].Call("POST", "/client-api/groups", c[1].Admin(),
                          Json{{"name", "ops"}, {"permissions", Json::array({"live_view"})}});
  ASSERT_EQ(group.status, 201) << group.text;
  const std::string opsGroup = group.body.value("id", "");
  Reply bob =
      c[1].Call("POST", "/client-api/client-users", c[1].Admin(),
                Json{{"login", "bob"}, {"password", "bob-pass-12"}, {"group_id", opsGroup}});
  ASSERT_EQ(bob.status, 201) << bob.text;
  Reply carol =
      c[1].Curl("POST", "/client-api/client-users", c[1].Admin(),
                Json{{"login", "carol"}, {"password", "carol-pass-1"}, {"group_id", adminGroup}});
  ASSERT_EQ(carol.status, 201) << carol.text;
  Reply cam = c[1].Call(
      "POST", "/client-api/cameras", c[1].Admin(),
      Json{{"name", "Gate"},
           {"enabled", false},
           {"streams", Json::array({Json{{"url", "rtsp://127.0.0.1:9/gate"}, {"role", "main"}}})}});
  ASSERT_EQ(cam.status, 201) << cam.text;
  const std::string camID = cam.body.value("id", "");

  // Everything reaches every node, the administrators of all three in one group.
  const std::set<std::string> logins{
      "admin1:" + adminGroup, "admin2:" + adminGroup, "admin3:" + adminGroup,
      "bob:" + opsGroup,      "carol:" + adminGroup,
  };
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(Eventually([&] { return loginsOn(c[n]) == logins; }))
        << "node " << n << ": " << fmt::format("{}", fmt::join(loginsOn(c[n]), " "));
    EXPECT_TRUE(Eventually([&] {
      return c[n].Call("GET", "/client-api/cameras/" + camID, c[n].Admin()).status == 200;
    })) << "node "
        << n;
    EXPECT_EQ(groupsNamed(c[n], "Administrators"), admins) << "node " << n;
    EXPECT_EQ(groupsNamed(c[n], "ops"), std::vector<std::string>{opsGroup}) << "node " << n;
  }
  Reply got = c[3].Curl("GET", "/client-api/cameras/" + camID, c[3].Admin());
  EXPECT_EQ(got.body.value("name", ""), "Gate") << got.text;
  // Password hashes stay where they were made.
  EXPECT_FALSE(c[1].Login("bob", "bob-pass-12").empty());
  EXPECT_TRUE(c[2].Login("bob", "bob-pass-12").empty());

  // A manual incident opened on node 2 is pushed to node 3's clients and
  // listed there.
  EventsClient watcher(c[3], c.Dir() / "events3.out", "incident", "title", "Дверь открыта");
  ASSERT_TRUE(Eventually([&] { return watcher.Connected(); }));
  Reply opened = c[2].Call("POST", "/client-api/incidents", c[2].Admin(),
                           Json{{"title", "Дверь открыта"}, {"severity", 2}});
  ASSERT_EQ(opened.status, 200) << opened.text;
  const std::string incidentID = opened.body.value("id", "");
  Json pushed = watcher.Await();
  EXPECT_EQ(pushed.value("id", ""), incidentID) << pushed.dump();
  EXPECT_TRUE(Eventually([&] {
    Reply list = c[3].Call("GET", "/client-api/incidents", c[3].Admin());
    return list.body.is_array() && std::ranges::any_of(list.body, [&](const Json& i) {
             return i.value("id", "") == incidentID;
           });
  }));

  // Killed, node 3 leaves the others' live lists; restarted, it comes back
  // through the peers it stored at its join.
  c[3].Kill();
  const std::vector<std::string> two{c[1].NodeID(), c[2].NodeID()};
  for (int n = 1; n <= 2; ++n)
    EXPECT_TRUE(Eventually([&] { return c.LiveNodes(n) == two; })) << "node " << n;
  ASSERT_TRUE(Succeeded(c[3].Start()));
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(Eventually([&] { return c.LiveNodes(n) == all; })) << "node " << n;

  // Removed through node 1, node 2 takes a fresh identity and leaves.
  Reply removed = c[1].Curl("POST", "/client-api/cluster/remove-node", c[1].Admin(),
                            Json{{"address", c[2].APIAddr()}});
  EXPECT_EQ(removed.status, 200) << removed.text;
  const std::vector<std::string> oneAndThree{c[1].NodeID(), c[3].NodeID()};
  for (int n : {1, 3})
    EXPECT_TRUE(Eventually([&] { return c.LiveNodes(n) == oneAndThree; })) << "node " << n;
  const std::string freshID = c[2].Call("GET", "/health").body.value("cluster_id", "");
  EXPECT_EQ(freshID.size(), 16u);
  EXPECT_NE(freshID, clusterID);
  EXPECT_EQ(c[2].Config("cluster_id"), freshID);
  EXPECT_EQ(c[2].Config("gossip_peers"), "");
  EXPECT_NE(c[2].Config("cluster_secret"), c[1].Config("cluster_secret"));
  // After a restart it runs alone.
  EXPECT_EQ(c[2].Stop(), 0);
  ASSERT_TRUE(Succeeded(c[2].Start()));
  EXPECT_EQ(c.LiveNodes(2), std::vector<std::string>{c[2].NodeID()});

  // Nodes set up apart merged their administrators' groups without a clash;
  // every node advertised its API address.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(c[n].Log().find("UNIQUE constraint failed"), std::string::npos)
        << "node " << n << ":\n"
        << c[n].Complaints();
    EXPECT_EQ(warnedOfNoAPIAddress(c[n]), std::multiset<std::string>{}) << "node " << n;
  }
}

// Two nodes left at their default name: the invitation is refused on the
// screen of whoever sent it, naming the name and the variable to set; the
// invited node, restarted with a name of its own, completes the join by
// itself.
TEST(NodeCluster, ATakenNameIsRefusedAndTheJoinCompletesAtTheRestart) {
  NodeCluster c(2, "taken-name");
  for (int n = 1; n <= 2; ++n) c[n].UseNodeName(std::nullopt);
  ASSERT_TRUE(Succeeded(c.StartAll()));
  ASSERT_TRUE(Succeeded(c.SetUpAdmins()));
  Reply token = c[2].Call("POST", "/client-api/cluster/join-token", c[2].Admin(), Json::object());
  ASSERT_EQ(token.status, 200) << token.text;
  Reply add = c[1].Curl("POST", "/client-api/cluster/add-node", c[1].Admin(),
                        Json{{"address", c[2].APIAddr()}, {"join_token", token.body["token"]}});
  EXPECT_EQ(add.status, 409) << add.text;
  EXPECT_EQ(add.text,
            "node name \"node-1\" is taken in the cluster; set NVR_NODE_NAME to a name unique in "
            "the cluster and restart the joining node: it completes the join by itself\n");
  EXPECT_EQ(c.LiveNodes(1), std::vector<std::string>{c[1].NodeID()});

  c[2].UseNodeName("node-2");
  EXPECT_EQ(c[2].Stop(), 0);
  ASSERT_TRUE(Succeeded(c[2].Start()));
  const std::vector<std::string> both{c[1].NodeID(), c[2].NodeID()};
  for (int n = 1; n <= 2; ++n)
    EXPECT_TRUE(Eventually([&] { return c.LiveNodes(n) == both; })) << "node " << n;
}

// A node started without NVR_API_ADDRESS is left out of the cluster-wide
// reads of its peers: once it has a peer, it and the peer say so in their
// logs, once each for the process's life, not at each read nor when the
// member comes back.
TEST(NodeCluster, AMemberWithoutAnAPIAddressIsNamedInTheLogsOnce) {
  NodeCluster c(2, "no-api-address");
  c[2].LeaveAPIAddressUnset();
  ASSERT_TRUE(Succeeded(c.StartAPair()));

  // A node checks its members before it logs that one joined.
  ASSERT_TRUE(Eventually([&] { return joinsSeen(c[1], "node-2") == 1; }));
  ASSERT_TRUE(Eventually([&] { return joinsSeen(c[2], "node-1") == 1; }));
  EXPECT_EQ(warnedOfNoAPIAddress(c[1]), std::multiset<std::string>{"node-2"}) << c[1].Complaints();
  EXPECT_EQ(warnedOfNoAPIAddress(c[2]), std::multiset<std::string>{"node-2 (itself)"})
      << c[2].Complaints();
  Reply view = c[1].Call("GET", "/client-api/cluster", c[1].Admin());
  for (const Json& m : view.body.value("nodes", Json::array())) {
    EXPECT_EQ(m.contains("api_address"), m.value("id", "") == c[1].NodeID()) << view.text;
  }

  // Cluster-wide reads through either node, then node 2 killed and back.
  Reply cam = c[1].Call(
      "POST", "/client-api/cameras", c[1].Admin(),
      Json{{"name", "Yard"},
           {"enabled", false},
           {"streams", Json::array({Json{{"url", "rtsp://127.0.0.1:9/yard"}, {"role", "main"}}})}});
  ASSERT_EQ(cam.status, 201) << cam.text;
  const auto now = std::chrono::system_clock::now();
  const std::string segments =
      fmt::format("/client-api/cameras/{}/segments?from={}&to={}", cam.body.value("id", ""),
                  RFC3339(now - 1h), RFC3339(now + 1h));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c[1].Call("GET", segments, c[1].Admin()).status, 200);
    ASSERT_TRUE(Eventually([&] { return c[2].Call("GET", segments, c[2].Admin()).status == 200; }));
  }
  c[2].Kill();
  ASSERT_TRUE(
      Eventually([&] { return c.LiveNodes(1) == std::vector<std::string>{c[1].NodeID()}; }));
  ASSERT_TRUE(Succeeded(c[2].Start()));
  ASSERT_TRUE(Eventually([&] { return joinsSeen(c[1], "node-2") == 2; }));
  ASSERT_TRUE(Eventually([&] { return joinsSeen(c[2], "node-1") == 2; }));
  EXPECT_EQ(warnedOfNoAPIAddress(c[1]), std::multiset<std::string>{"node-2"}) << c[1].Complaints();
  // One log for both of node 2's processes: once each.
  EXPECT_EQ(warnedOfNoAPIAddress(c[2]),
            (std::multiset<std::string>{"node-2 (itself)", "node-2 (itself)"}))
      << c[2].Complaints();
}

// Removal by the state of the node removed, in README's order: up, it is
// told, leaves at once and refuses an invitation until it restarts (before it
// stores anything); restarted, it is invited again; down, the removal says it
// could not be told and the node, still a member, rejoins when it runs.
TEST(NodeCluster, ARemovalSaysWhatBecameOfTheNode) {
  NodeCluster c(2, "removal");
  ASSERT_TRUE(Succeeded(c.StartAll()));
  ASSERT_TRUE(Succeeded(c.SetUpAdmins()));
  ASSERT_TRUE(Succeeded(c.Join(1, 2)));
  const std::vector<std::string> both{c[1].NodeID(), c[2].NodeID()};
  const std::vector<std::string> one{c[1].NodeID()};
  ASSERT_TRUE(Eventually([&] { return c.LiveNodes(1) == both; }));

  auto removeTwo = [&] {
    return c[1].Curl("POST", "/client-api/cluster/remove-node", c[1].Admin(),
                     Json{{"address", c[2].APIAddr()}});
  };
  // add-node as README writes it: the address in the NVR_API_ADDRESS form;
  // the token's maker logged in afresh, as the node's identity changed.
  auto inviteTwo = [&] {
    Reply token = c[2].Call("POST", "/client-api/cluster/join-token",
                            c[2].Login("admin2", kAdminPassword), Json::object());
    return c[1].Curl("POST", "/client-api/cluster/add-node", c[1].Admin(),
                     Json{{"address", c[2].Base()}, {"join_token", token.body.value("token", "")}});
  };
  auto restartTwo = [&] {
    EXPECT_EQ(c[2].Stop(), 0);
    ASSERT_TRUE(Succeeded(c[2].Start()));
  };
  std::string freshID;
  struct step {
    std::string name;
    std::function<void()> before;
    std::function<Reply()> request;
    int status;
    std::string text;  // the reply, or its "status" for a JSON reply
    std::vector<std::string> liveOnOne;
  };
  const std::vector<step> steps{
      {"removed while up", [] {}, removeTwo, 200, "ok", one},
      {"invited before its restart", [&] { freshID = c[2].Config("cluster_id"); }, inviteTwo, 409,
       "node left its cluster and is out of the gossip membership until it restarts; restart it, "
       "then create a join token there and add it again\n",
       one},
      {"invited after its restart", restartTwo, inviteTwo, 200, "ok", both},
      {"removed while down", [&] { c[2].Kill(); }, removeTwo, 502, "unreachable", one},
      {"started again", [&] { ASSERT_TRUE(Succeeded(c[2].Start())); },
       [&] { return c[2].Call("GET", "/health"); }, 200, "", both},
  };
  for (const step& s : steps) {
    s.before();
    Reply got = s.request();
    EXPECT_EQ(got.status, s.status) << s.name << ": " << got.text;
    if (!s.text.empty()) {
      EXPECT_EQ(got.body.is_object() && !got.body.empty() ? got.body.value("status", "") : got.text,
                s.text)
          << s.name << ": " << got.text;
    }
    EXPECT_TRUE(Eventually([&] { return c.LiveNodes(1) == s.liveOnOne; })) << s.name;
    if (s.name == "invited before its restart") {
      // Nothing was stored: the node keeps the identity it took at its leave.
      EXPECT_EQ(c[2].Config("cluster_id"), freshID);
      EXPECT_NE(freshID, c[1].Config("cluster_id"));
    }
  }
  EXPECT_EQ(c[2].Log().find("membership is shut down"), std::string::npos) << c[2].Complaints();
}

}  // namespace
}  // namespace nvr::testnodes
