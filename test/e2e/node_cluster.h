#pragma once

// Several real `node` programs on one machine, each on its own loopback
// address (the gossip port is fixed, so two nodes cannot share one), with its
// own data directory, fixed node id, API and RTSP relay listeners and log.
//
//   NodeCluster c(3, "recording");     // 127.a.b.1 .. 127.a.b.3, nothing started
//   ASSERT_TRUE(c.StartAll());          // each answers /health
//   c.SetUpAdmins();                    // "admin1".."admin3", each logged in on its node
//   ASSERT_TRUE(c.Join(1, 2));          // a token from node 2, add-node through node 1
//   c[2].Call("GET", "/client-api/cluster", c[2].Admin());
//   c[3].Kill();  c[3].Start();
//
// The block of addresses is drawn at random outside 127.0.0.x, so clusters of
// tests that run at the same time (in this run or another checkout's) never
// meet. When the test has failed, the logs' warnings and errors are printed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"
#include "test/support/eventually.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::testnodes {

using Json = nlohmann::json;

inline constexpr std::string_view kAdminPassword = "cluster-pass-1";

struct Reply {
  int status = 0;  // 0: no answer
  std::string text;
  Json body;  // the text decoded when it is an object or an array, else {}
};

// Node programs take longer: polled every 100 ms for up to `limit`.
template <class F>
bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  return testsupport::Eventually(done, limit, std::chrono::milliseconds(100));
}

// A status as a gtest assertion, so that a failure prints its message:
// ASSERT_TRUE(Succeeded(c.StartAll())).
inline testing::AssertionResult Succeeded(const Status& st) {
  if (st) return testing::AssertionSuccess();
  return testing::AssertionFailure() << st.error().Message();
}

// RFC 3339 UTC in whole seconds, as the routes take it.
std::string RFC3339(std::chrono::system_clock::time_point t);

// `s` quoted for /bin/sh.
std::string ShellQuoted(std::string_view s);

class NodeProcess {
 public:
  NodeProcess(int index, std::string host, const std::filesystem::path& dir, http::Client& client);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Spawns the node and waits until /health answers; the same id, data and
  // ports at every start.
  Status Start();
  // SIGKILL: no leave, no clean-up, as a crash or a pulled plug.
  void Kill();
  // SIGTERM and the exit code of the ordered shutdown.
  int Stop();
  // SIGSTOP and SIGCONT: the whole process stalls, its sockets stay open.
  void Pause();
  void Resume();
  bool Running() const { return proc_.has_value(); }
  // The running node's open descriptors and threads (/proc/<pid>/fd and
  // /task); -1 when it does not run.
  int OpenDescriptors() const { return procEntries("fd"); }
  int Threads() const { return procEntries("task"); }
  // The running node's threads by their names (a task's, or the program's).
  std::map<std::string, int> ThreadsByName() const;
  // The running node's TCP sockets as ss lists them, counted by state and
  // the two ends' ports: what a descriptor count above its baseline holds.
  std::string Sockets() const;
  // Started from now on without NVR_API_ADDRESS (it advertises no API address).
  void LeaveAPIAddressUnset() { advertiseAPI_ = false; }
  // Started from now on with NVR_NODE_NAME `name` ("node-<index>" at first),
  // or without it (the node's default name) for nullopt.
  void UseNodeName(std::optional<std::string> name) { name_ = std::move(name); }
  // Started from now on with this soft and hard limit of open files, as a
  // plain service unit gives.
  void LimitOpenFiles(uint64_t n) { openFiles_ = n; }

  int Index() const { return index_; }
  const std::string& Host() const { return host_; }
  const std::string& NodeID() const { return nodeID_; }
  std::string APIAddr() const;  // host:port
  std::string Base() const;     // http://host:port
  std::string GossipAddr() const;
  std::filesystem::path StoragePath() const { return dir_ / "segments"; }
  std::filesystem::path DBPath() const { return dir_ / "nvr.db"; }

  // A request to this node's API; `body` is sent as JSON unless null.
  Reply Call(std::string_view method, std::string_view path, std::string_view token = "",
             const Json& body = Json()) const;

  // A GET of an /internal/ route with the cluster secret.
  Reply Internal(std::string_view path, std::string_view secret) const;
  // The same request made by curl, an independent client.
  Reply Curl(std::string_view method, std::string_view path, std::string_view token = "",
             const Json& body = Json()) const;

  // The first setup of this node's own administrator, whose access token is
  // kept as Admin() (tokens and password hashes stay on the node that made them).
  Status SetUpAdmin(std::string login);
  const std::string& Admin() const { return admin_; }
  // Retention deletes nothing for lack of space: a test machine's disk may be
  // nearly full, and the recordings a test waits for must stay.
  Status KeepRecordings() const;
  // A fresh access token for an account of this node.
  std::string Login(std::string_view login, std::string_view password) const;

  // The node's stored value under `key` of node_config ("" when absent).
  std::string Config(std::string_view key) const;

  // Everything the node logged so far (JSON lines), and the lines whose
  // message is `msg`.
  std::string Log() const;
  std::vector<Json> LogLines(std::string_view msg) const;
  // The warnings and errors of the log, and the program's standard error.
  std::string Complaints() const;

 private:
  Reply send(http::ClientRequest req, const Json& body) const;
  int procEntries(std::string_view dir) const;

  const int index_;
  const std::string host_;
  const std::filesystem::path dir_;
  http::Client& client_;
  const std::string nodeID_;
  std::optional<std::string> name_;
  const uint16_t apiPort_;
  const uint16_t relayPort_;
  std::string admin_;
  bool advertiseAPI_ = true;
  std::optional<uint64_t> openFiles_;
  std::optional<testsupport::Process> proc_;
};

class NodeCluster {
 public:
  NodeCluster(int size, std::string_view name);
  ~NodeCluster();

  // 1-based, as the nodes' addresses and names.
  NodeProcess& operator[](int n) { return *nodes_.at(n - 1); }
  int Size() const { return int(nodes_.size()); }

  Status StartAll();
  // "admin<n>" on node n.
  Status SetUpAdmins();
  // Node `joiner` joins the cluster of node `inviter`: a join token made on
  // the joiner, add-node sent to the inviter (both by their administrators).
  Status Join(int inviter, int joiner);
  // The node ids in node n's live list, sorted; empty when it does not answer.
  std::vector<std::string> LiveNodes(int n);
  // Starts a cluster of two: both nodes with their administrators, node 2
  // joined to node 1, and each listing both.
  Status StartAPair();

  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  testsupport::TempDir dir_;
  net::Runtime runtime_{2};
  // A connection each request: a node closes one that has carried nothing
  // but /health after a few seconds, so a pooled one may be gone at its reuse.
  http::Client client_{
      runtime_, http::ClientOptions{.timeout = std::chrono::seconds(30), .max_idle_per_host = 0}};
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

}  // namespace nvr::testnodes
