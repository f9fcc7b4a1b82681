// The node program as a process: exit codes, standard error, the log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NodeProcess : public testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    dir_ =
        fs::temp_directory_path() / ("node-itest-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
    fs::remove_all(dir_);
  }

  // Starts the node with only `env` (plus the sanitizer settings) and a pipe
  // on its standard error.
  void start(std::map<std::string, std::string> env) {
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) env[keep] = v;
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char* argv[] = {const_cast<char*>(NVR_NODE_BINARY), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, NVR_NODE_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    errFd_ = fds[0];
  }

  // Waits for the exit; returns the exit code and fills `stderrText`.
  int wait(std::string& stderrText) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errFd_, buf, sizeof buf)) > 0) stderrText.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<nlohmann::ordered_json> logLines() {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(dir_ / "nvr" / "logs" / "nvr.log");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

  bool logHas(const std::string& msg) {
    for (const auto& l : logLines()) {
      if (l["msg"] == msg) return true;
    }
    return false;
  }

  static std::string mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
    return buf;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int errFd_ = -1;
};

TEST_F(NodeProcess, MalformedVariablesExitBeforeAnyLogFile) {
  start({{"LOCALAPPDATA", dir_.string()},
         {"NVR_EXPORT_RATE_MBPS", "abc"},
         {"NVR_RELAY_TLS_INSECURE", "yes"}});
  std::string err;
  EXPECT_EQ(wait(err), 1);
  EXPECT_EQ(err,
            "parse env config: NVR_RELAY_TLS_INSECURE: invalid boolean \"yes\"; "
            "NVR_EXPORT_RATE_MBPS: invalid integer \"abc\"\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(NodeProcess, UnusableLogDirectory) {
  std::ofstream(dir_ / "file") << "x";
  start({{"LOCALAPPDATA", dir_.string()}, {"NVR_LOG_DIR", (dir_ / "file" / "logs").string()}});
  std::string err;
  EXPECT_EQ(wait(err), 1);
  const std::string blocker = (dir_ / "file").string();
  EXPECT_EQ(err, "init logger: create log directory " + blocker + "/logs: mkdir " + blocker +
                     ": Not a directory\n");
}

TEST_F(NodeProcess, InvalidNodeIDIsLogged) {
  start({{"LOCALAPPDATA", dir_.string()}, {"NVR_NODE_ID", "abc"}});
  std::string err;
  EXPECT_EQ(wait(err), 1);
  EXPECT_TRUE(logHas("invalid NVR_NODE_ID"));
}

TEST_F(NodeProcess, StopSignalEndsWithExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove_all(dir_ / "nvr");
    start({{"LOCALAPPDATA", dir_.string()}, {"TZ", "UTC"}});
    // Waiting for the start record is a sync point, not a timing assertion.
    for (int i = 0; i < 3000 && !logHas("node started"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logHas("node started"));
    ::kill(pid_, sig);
    std::string err;
    EXPECT_EQ(wait(err), 0) << err;
    ::close(errFd_);
    errFd_ = -1;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["msg"], "node stopped");
    const auto& started = lines[0];
    std::vector<std::string> keys;
    for (auto it = started.begin(); it != started.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "service", "id", "name",
                                              "admin_ui"}));
    EXPECT_EQ(started["service"], "node");
    EXPECT_EQ(started["name"], "node-1");
    EXPECT_EQ(started["admin_ui"], "http://localhost:8090");
    EXPECT_EQ(std::string(started["id"]).size(), 36u);
    EXPECT_EQ(mode(dir_ / "nvr"), "700");
    EXPECT_EQ(mode(dir_ / "nvr" / "logs"), "750");
    EXPECT_EQ(mode(dir_ / "nvr" / "logs" / "nvr.log"), "640");
  }
}

}  // namespace
