/*
 * Starts real node programs on loopback hosts of their own, drives them over HTTP, and reads their
 * database, log files and /proc entries for tests. A NodeCluster creates the NodeProcess objects
 * and gives them one shared HTTP client and a subdirectory each. The order of calls matters: a
 * node must have started before it can be given an administrator, and joining uses the
 * administrator tokens of both nodes. Failed steps come back as a Status with the node's number or
 * the reply in its text, while single requests come back as a Reply for the test to judge.
 */
#include "test/e2e/node_cluster.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/node_launch.h"

namespace nvr::testnodes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Floored to whole seconds because %S would otherwise print the clock's fraction too. The time is
// formatted as UTC, which the literal Z states.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

namespace {

// A fixed id per position, so that a restarted node is the same node.
std::string nodeIDOf(int index) { return fmt::format("6e0de000-0000-4000-8000-{:012}", index); }

// Three bytes of 127.0.0.0/8 outside 127.0.0.x for a block of hosts .1 .. .n.
std::string spareBlock() {
  std::random_device rd;
  // The second byte is at least 100, so the block cannot be 127.0.0.x. Drawing it at random makes
  // two test runs at once unlikely to share hosts: a block of "127.137.20." gives node 2 the host
  // 127.137.20.2.
  std::uniform_int_distribution<int> second(100, 254), third(1, 254);
  return fmt::format("127.{}.{}.", second(rd), third(rd));
}

Reply replyOf(int status, std::string text) {
  Reply out{.status = status, .text = std::move(text)};
  // Parsing without exceptions turns plain text into a discarded value. That, like a bare number
  // or string, becomes {} below, so callers can look up keys without checking first; the raw reply
  // stays in text.
  out.body = Json::parse(out.text, nullptr, false);
  if (!out.body.is_object() && !out.body.is_array()) out.body = Json::object();
  return out;
}

}  // namespace

std::string ShellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Both ports are picked once and kept for the object's life, so a node that is killed and started
// again answers at the address its peers know.
NodeProcess::NodeProcess(int index, std::string host, const fs::path& dir, http::Client& client)
    : index_(index),
      host_(std::move(host)),
      dir_(dir),
      client_(client),
      nodeID_(nodeIDOf(index)),
      name_(fmt::format("node-{}", index)),
      apiPort_(testsupport::FreeLoopbackPort()),
      relayPort_(testsupport::FreeLoopbackPort()) {
  fs::create_directories(StoragePath());
}

NodeProcess::~NodeProcess() {
  if (proc_) proc_->Stop();
}

std::string NodeProcess::APIAddr() const { return fmt::format("{}:{}", host_, apiPort_); }
std::string NodeProcess::Base() const { return "http://" + APIAddr(); }
// One fixed port serves all nodes because each has a host of its own.
std::string NodeProcess::GossipAddr() const { return host_ + ":7946"; }

Status NodeProcess::Start() {
  // Starting over a live process would lose the handle needed to stop it.
  if (proc_) return Fail("already running");
  testsupport::NodeLaunch launch{
      .dir = dir_,
      .apiAddr = APIAddr(),
      .relayAddr = fmt::format("{}:{}", host_, relayPort_),
      .gossipBind = host_,
      .env = {"NVR_DB_PATH=" + DBPath().string(), "NVR_LOG_DIR=" + (dir_ / "logs").string(),
              "NVR_NODE_ID=" + nodeID_}};
  // The address its peers reach its API on, as README's road sets it.
  if (advertiseAPI_) launch.env.push_back("NVR_API_ADDRESS=" + Base());
  // The environment is built anew at each start, so a changed name or API address setting takes
  // effect at the next Start, not in a running node.
  if (name_) launch.env.push_back("NVR_NODE_NAME=" + *name_);
  // Soft and hard limit are set alike, 256 giving --nofile=256:256, so the node cannot raise its
  // own. prlimit then becomes the node by exec, which keeps the process id valid for signals and
  // /proc.
  if (openFiles_)
    launch.wrapper = {"/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", *openFiles_), "--"};
  if (!testsupport::StartNode(proc_, launch))
    return Fail(
        fmt::format("node {}: cannot spawn {}", index_, testsupport::NodeProgramPath().string()));
  std::optional<int> exited;
  bool up = Eventually(
      [&] {
        // An early exit also ends the wait, so a node that fails at once is reported at once
        // instead of after two minutes.
        exited = proc_->Exited();
        return exited || Call("GET", "/health").status == 200;
      },
      120s);
  // Tested before `up`, which is true for an exit as well. Dropping the handle lets Start be
  // called again.
  if (exited) {
    proc_.reset();
    return Fail(fmt::format("node {} exited with {}:\n{}", index_, *exited, Complaints()));
  }
  // The process is still running here and proc_ still holds it, so Kill or the destructor can end
  // it.
  if (!up) return Fail(fmt::format("node {}: /health never answered:\n{}", index_, Complaints()));
  return Ok();
}

// SIGKILL gives the node no chance to tell its peers that it goes. Waiting for its end before the
// handle is dropped means a following Start does not meet the old process on the same ports.
void NodeProcess::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait();
  proc_.reset();
}

int NodeProcess::Stop() { return testsupport::StopNode(proc_); }

// A stopped process keeps its sockets open, so peers meet silence rather than closed connections.
// Kill works on a paused node too.
void NodeProcess::Pause() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void NodeProcess::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

// Counts the entries of one directory under the process's /proc entry, such as "fd" or "task". -1
// means not running or not readable, which keeps it apart from a true count of 0.
int NodeProcess::procEntries(std::string_view dir) const {
  if (!proc_) return -1;
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/{}", proc_->Pid(), dir), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  // An error midway ends the loop as well, so the partial count is discarded.
  return ec ? -1 : n;
}

// The comma after the pid in the grep keeps 12 from matching 123. With the peer's port cut off,
// three connections to one host in the same state and from the same local address become one line
// with the count 3.
std::string NodeProcess::Sockets() const {
  if (!proc_) return "";
  // State, this end and the peer's host: clients' ports are all different.
  return testsupport::RunCommand(
             fmt::format("ss -tanpH | grep 'pid={},' | awk '{{sub(/:[0-9]+$/, \"\", $5); "
                         "print $1, $4, $5}}' | sort | uniq -c",
                         proc_->Pid()))
      .output;
}

// The kernel cuts thread names to 15 bytes, so look up the cut form of a longer name.
std::map<std::string, int> NodeProcess::ThreadsByName() const {
  std::map<std::string, int> names;
  if (!proc_) return names;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/task", proc_->Pid()), ec), end;
       !ec && it != end; it.increment(ec)) {
    // A thread that ends while the list is read is not counted: its files
    // fail to read ("No such process") or read empty.
    std::string name;
    try {
      name = testsupport::ReadFile(it->path() / "comm");
    } catch (const std::exception&) {
      continue;
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty()) continue;
    ++names[name];
  }
  return names;
}

// An empty token sends no Authorization header. A null body sends no body at all, whereas an empty
// object is sent as {}.
Reply NodeProcess::Call(std::string_view method, std::string_view path, std::string_view token,
                        const Json& body) const {
  http::ClientRequest req{.method = std::string(method), .url = Base() + std::string(path)};
  if (!token.empty()) req.headers.Set("Authorization", fmt::format("Bearer {}", token));
  return send(std::move(req), body);
}

Reply NodeProcess::Internal(std::string_view path, std::string_view secret) const {
  http::ClientRequest req{.method = "GET", .url = Base() + std::string(path)};
  req.headers.Set("X-Cluster-Secret", std::string(secret));
  return send(std::move(req), Json());
}

Reply NodeProcess::send(http::ClientRequest req, const Json& body) const {
  if (!body.is_null()) {
    std::string text = body.dump();
    req.headers.Set("Content-Type", "application/json");
    // The length is taken before the text is moved into the body.
    req.length = text.size();
    req.body = std::make_shared<http::StringBody>(std::move(text));
  }
  auto resp = client_.Do(Context::Background().WithTimeout(30s), std::move(req));
  // With no response, the error's message becomes the text and the status keeps its default, so
  // callers that compare with 200 need no separate check.
  if (!resp) return Reply{.text = resp.error().Message()};
  // At most 64 MiB is asked for; a body that fails to read counts as empty, with the status kept.
  return replyOf(resp->StatusCode(), resp->ReadAll(64 << 20).value_or(""));
}

Reply NodeProcess::Curl(std::string_view method, std::string_view path, std::string_view token,
                        const Json& body) const {
  // The status is written after the body on a line of its own. Splitting at the last newline keeps
  // those of the body: "ok\n\n200" gives the text "ok\n" and status 200.
  std::string cmd = fmt::format("curl -s --max-time 30 -X {} -w '\\n%{{http_code}}'", method);
  if (!token.empty()) cmd += " -H " + ShellQuoted(fmt::format("Authorization: Bearer {}", token));
  if (!body.is_null()) {
    cmd += " -H 'Content-Type: application/json' --data-binary " + ShellQuoted(body.dump());
  }
  cmd += " " + ShellQuoted(Base() + std::string(path));
  testsupport::CommandResult r = testsupport::RunCommand(cmd);
  size_t nl = r.output.rfind('\n');
  if (nl == std::string::npos) return Reply{};
  return replyOf(std::atoi(r.output.c_str() + nl + 1), r.output.substr(0, nl));
}

Status NodeProcess::SetUpAdmin(std::string login) {
  Reply r = Call("POST", "/client-api/auth/setup", "",
                 Json{{"login", login}, {"password", kAdminPassword}});
  if (r.status != 200 || !r.body.contains("access_token"))
    return Fail(fmt::format("node {}: setup: {} {}", index_, r.status, r.text));
  // Kept for Admin() and the calls that need an administrator; a failed setup leaves the earlier
  // token in place.
  admin_ = r.body["access_token"].get<std::string>();
  return Ok();
}

// Needs the token SetUpAdmin stored.
Status NodeProcess::KeepRecordings() const {
  Reply r = Call("PUT", fmt::format("/client-api/storage/node/{}/retention", nodeID_), admin_,
                 Json{{"min_free_percent", 0}, {"retention_days", 0}});
  if (r.status != 200)
    return Fail(fmt::format("node {}: retention: {} {}", index_, r.status, r.text));
  return Ok();
}

// Returns the token without storing it, so Admin() is unaffected. A refusal and a missing answer
// both give "".
std::string NodeProcess::Login(std::string_view login, std::string_view password) const {
  Reply r =
      Call("POST", "/client-api/auth/login", "", Json{{"login", login}, {"password", password}});
  return r.status == 200 ? r.body.value("access_token", "") : std::string();
}

// Reads the database file directly, so it works on a stopped node too. A key without a row reads
// as "", the same as an empty value.
std::string NodeProcess::Config(std::string_view key) const {
  testsupport::CommandResult r = testsupport::RunCommand(
      fmt::format("sqlite3 -readonly {} {}", ShellQuoted(DBPath().string()),
                  ShellQuoted(fmt::format("SELECT value FROM node_config WHERE key = '{}'", key))));
  std::string v = r.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

std::string NodeProcess::Log() const { return testsupport::ReadFile(dir_ / "logs" / "nvr.log"); }

// The message must match in full. Lines that are not JSON objects are skipped, and lines from
// before a restart count too.
std::vector<Json> NodeProcess::LogLines(std::string_view msg) const {
  std::vector<Json> out;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
  }
  return out;
}

std::string NodeProcess::Complaints() const {
  std::string out;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    // Matched as text, not parsed, so this depends on the log writing the level without spaces.
    if (line.find(R"("level":"WARN")") != std::string::npos ||
        line.find(R"("level":"ERROR")") != std::string::npos) {
      out += line + "\n";
    }
  }
  std::string err = testsupport::ReadFile(dir_ / "node.stderr");
  if (!err.empty()) out += "standard error:\n" + err;
  return out;
}

NodeCluster::NodeCluster(int size, std::string_view name) : dir_(name) {
  const std::string block = spareBlock();
  for (int n = 1; n <= size; ++n) {
    // Nodes are numbered from 1, and the number sets the host's last byte, the directory and the
    // node id.
    nodes_.push_back(std::make_unique<NodeProcess>(
        n, block + std::to_string(n), dir_.Path() / fmt::format("node{}", n), client_));
  }
}

NodeCluster::~NodeCluster() {
  // Printed before the kills and while the directory still exists, since the logs are in it.
  if (testing::Test::HasFailure()) {
    for (auto& n : nodes_) {
      std::cerr << "--- node " << n->Index() << " (" << n->Host() << ", " << n->NodeID()
                << "): warnings and errors\n"
                << n->Complaints();
    }
  }
  // Every node at once, so that none waits for a leave the others no longer take.
  for (auto& n : nodes_) n->Kill();
}

// One after another: each node answers /health before the next is spawned, and the first failure
// leaves the rest unstarted.
Status NodeCluster::StartAll() {
  for (auto& n : nodes_) {
    if (Status st = n->Start(); !st) return st;
  }
  return Ok();
}

Status NodeCluster::SetUpAdmins() {
  for (auto& n : nodes_) {
    // Logins differ by node (admin1, admin2) so that they stay distinct once the nodes share their
    // users.
    if (Status st = n->SetUpAdmin(fmt::format("admin{}", n->Index())); !st) return st;
  }
  return Ok();
}

// The joiner makes the token and the inviter presents it with the joiner's address. Success means
// the invitation was accepted; the member lists may follow later, so callers wait for them.
Status NodeCluster::Join(int inviter, int joiner) {
  NodeProcess& in = (*this)[inviter];
  NodeProcess& j = (*this)[joiner];
  Reply token = j.Call("POST", "/client-api/cluster/join-token", j.Admin(), Json::object());
  if (token.status != 200) return Fail(fmt::format("join token: {} {}", token.status, token.text));
  Reply add =
      in.Call("POST", "/client-api/cluster/add-node", in.Admin(),
              Json{{"address", j.APIAddr()}, {"join_token", token.body.value("token", "")}});
  if (add.status != 200) return Fail(fmt::format("add-node: {} {}", add.status, add.text));
  return Ok();
}

Status NodeCluster::StartAPair() {
  if (Status st = StartAll(); !st) return st;
  if (Status st = SetUpAdmins(); !st) return st;
  if (Status st = Join(1, 2); !st) return st;
  std::vector<std::string> both{(*this)[1].NodeID(), (*this)[2].NodeID()};
  // LiveNodes returns sorted ids, so the expected list must be sorted too.
  std::sort(both.begin(), both.end());
  // Each node keeps its own view, so both are asked.
  for (int n = 1; n <= 2; ++n) {
    if (!Eventually([&] { return LiveNodes(n) == both; }))
      return Fail(fmt::format("node {} does not list both", n));
  }
  return Ok();
}

// A failed request gives an empty list, which lets a caller waiting for certain members simply ask
// again.
std::vector<std::string> NodeCluster::LiveNodes(int n) {
  NodeProcess& node = (*this)[n];
  Reply r = node.Call("GET", "/client-api/cluster", node.Admin());
  std::vector<std::string> ids;
  if (r.status != 200 || !r.body.contains("nodes")) return ids;
  for (const Json& m : r.body["nodes"]) ids.push_back(m.value("id", ""));
  // The node number is zero-padded at the end of the id, so sorted ids are in node order and tests
  // can list them as 1, 2, 3.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace nvr::testnodes
