/*
 * Drives the real polling logic over loopback HTTP, with the desktop replaced by a recorder. A
 * test routes request targets on TestServer, builds a Subject for a node address and calls Start.
 * The server answers only while the event loop runs, which is what qWaitFor and qWait do. FakeUi
 * counts the calls it gets; its checks count rises with each result shown, so tests wait on it.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <map>
#include <memory>
#include <vector>

#include "server/cmd/tray/tray.h"

namespace tray {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitLimitMs = 60000;  // generous: a loaded CI machine

// A small HTTP/1.1 server on 127.0.0.1 on the test's event loop: each request
// target has its own way of answering, anything else gets 404.
class TestServer {
 public:
  using Answer = std::function<void(QTcpSocket*)>;

  TestServer() {
    // Port 0 lets the system choose a free port, which url() reads back.
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
    });
  }

  QString url(const QString& path = {}) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  void Route(const QByteArray& target, Answer answer) { routes_[target] = std::move(answer); }
  const std::vector<QByteArray>& targets() const { return targets_; }

  static Answer Status(int status, QByteArray headers = {}) {
    // Captured by value, because the answer outlives this call and can run for many requests.
    return [=](QTcpSocket* socket) { writeStatus(socket, status, headers); };
  }
  static Answer StatusAfter(std::chrono::milliseconds delay, int status) {
    return [=](QTcpSocket* socket) {
      // The socket is the timer's context: if the client gives up first and the socket is deleted,
      // the callback is dropped instead of writing through a dead pointer.
      QTimer::singleShot(delay, socket, [=] { writeStatus(socket, status, {}); });
    };
  }
  // Sends the head at once and then the rest a byte at a time, 200 ms apart.
  static Answer Trickle(QByteArray head, QByteArray bytes) {
    return [=](QTcpSocket* socket) {
      socket->write(head);
      // Parented to the socket, so the timer stops when the connection goes. After the last byte
      // it keeps firing without writing, and the connection stays open until the client leaves.
      auto* timer = new QTimer(socket);
      // The timer callback is a non-mutable lambda whose own copies are const, so the position
      // sits behind a shared pointer.
      auto sent = std::make_shared<qsizetype>(0);
      QObject::connect(timer, &QTimer::timeout, socket, [=] {
        if (*sent < bytes.size()) socket->write(bytes.mid((*sent)++, 1));
      });
      timer->start(200ms);
    };
  }

 private:
  // The last "\r\n" is the blank line that ends the head, so each extra header must bring its own
  // line ending, as "Location: /ok/health\r\n" does.
  static void writeStatus(QTcpSocket* socket, int status, const QByteArray& headers) {
    socket->write("HTTP/1.1 " + QByteArray::number(status) +
                  " X\r\nContent-Length: 0\r\nConnection: close\r\n" + headers + "\r\n");
    socket->disconnectFromHost();
  }

  void serve(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto request = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
      if (request->endsWith("\r\n\r\n")) return;  // one request per connection
      // A request can arrive in several pieces, so they are collected until the blank line. That
      // ends the whole request here because the health requests carry no body.
      request->append(socket->readAll());
      if (!request->endsWith("\r\n\r\n")) return;
      // "GET /ok/health HTTP/1.1" split at spaces has the target at index 1. It is recorded before
      // the route lookup, so requests answered with 404 count too.
      const QByteArray target = request->split(' ').value(1);
      targets_.push_back(target);
      auto route = routes_.find(target);
      if (route == routes_.end()) {
        writeStatus(socket, 404, {});
      } else {
        route->second(socket);
      }
    });
  }

  QTcpServer server_;
  std::map<QByteArray, Answer> routes_;
  std::vector<QByteArray> targets_;
};

class FakeUi : public TrayUi {
 public:
  void SetIcon(const QByteArray& ico) override {
    icon = ico;
    ++iconSets;
  }
  void SetToolTip(const QString& text) override {
    toolTip = text;
    ++toolTipSets;
  }
  void SetStatusTitle(const QString& t) override {
    title = t;
    // Tray sets the title once per result and Start leaves it alone, so this counts finished
    // checks.
    ++checks;
  }
  std::optional<QString> OpenBrowser(const QString& url) override {
    opened.push_back(url);
    return browserError;
  }
  void QuitLoop() override { ++quits; }

  QByteArray icon;
  QString toolTip, title;
  int iconSets = 0, toolTipSets = 0, checks = 0;
  QStringList opened;
  std::optional<QString> browserError;
  int quits = 0;
};

Icons testIcons() {
  auto icons = makeIcons();
  EXPECT_TRUE(icons);
  // A failed EXPECT does not stop the test, so an empty value is returned rather than
  // dereferencing a missing one.
  return icons.value_or(Icons{});
}

// A tray with its fake desktop and the lines it logged.
struct Subject {
  Subject(const QString& nodeUrl, std::chrono::milliseconds interval = kCheckInterval)
      : tray(
            ui, nodeUrl, testIcons(), [this](const QString& line) { logged.push_back(line); },
            interval) {}
  // ui and logged must stay declared before tray: it keeps a reference to the first and logs into
  // the second, so it has to be destroyed before them.
  FakeUi ui;
  QStringList logged;
  Tray tray;
};

// Finds a port with no listener by taking a free one from the system and giving it up again on
// return.
quint16 closedPort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  return probe.serverPort();  // closed when probe goes
}

TEST(Tray, OnlineOnlyFor200) {
  TestServer server;
  server.Route("/ok/health", TestServer::Status(200));
  server.Route("/busy/health", TestServer::Status(503));
  server.Route("/locked/health", TestServer::Status(401));
  server.Route("/moved/health", TestServer::Status(302, "Location: /ok/health\r\n"));
  server.Route("//health", TestServer::Status(200));
  server.Route("/slow/health", TestServer::StatusAfter(10s, 200));
  // Headers that take 12 s in all, a byte at a time: each byte would restart
  // an inactivity limit.
  server.Route("/trickle/health",
               TestServer::Trickle("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
                                   "X-Padding: " + QByteArray(40, 'x') + "\r\n\r\n"));
  // The status line is the answer; the body is never read.
  server.Route(
      "/chatty/health",
      TestServer::Trickle("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", QByteArray(100, 'x')));

  struct Case {
    const char* name;
    QString nodeUrl;
    bool online;
  };
  const std::vector<Case> cases = {
      {"200", server.url("/ok"), true},
      {"503", server.url("/busy"), false},
      {"401", server.url("/locked"), false},
      {"redirect to 200", server.url("/moved"), true},
      {"trailing slash asks for //health", server.url("/"), true},
      {"200 after 10 s", server.url("/slow"), false},
      {"headers trickle past 3 s", server.url("/trickle"), false},
      {"200 with a body that trickles", server.url("/chatty"), true},
      {"nothing listening", QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), false},
      {"malformed address", QStringLiteral("http://[127.0.0.1"), false},
  };
  // All at once, so the 3-second limits run side by side.
  std::vector<std::unique_ptr<Subject>> subjects;
  for (const Case& c : cases) {
    subjects.push_back(std::make_unique<Subject>(c.nodeUrl));
    subjects.back()->tray.Start();
  }
  // Each subject needs one result, so the wait lasts about as long as the slowest case, which the
  // 3 s limit cuts off.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& s : subjects)
          if (s->ui.checks == 0) return false;
        return true;
      },
      kWaitLimitMs));

  const Icons icons = testIcons();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const FakeUi& ui = subjects[i]->ui;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui.title, c.online ? "Online" : "Offline");
    EXPECT_EQ(ui.toolTip, c.online ? QStringLiteral(u"QVL Security NVR \u2014 Online")
                                   : QStringLiteral(u"QVL Security NVR \u2014 Offline"));
    EXPECT_EQ(ui.icon, c.online ? icons.online : icons.offline);
    EXPECT_TRUE(subjects[i]->logged.isEmpty()) << "the first check logs nothing";
  }
  // One request exactly: the default interval is 5 s, and the wait above normally ends soon after
  // 3 s, before a second tick. The doubled slash comes from adding "/health" to an address that
  // already ends in one.
  EXPECT_EQ(std::count(server.targets().begin(), server.targets().end(), "//health"), 1);
}

TEST(Tray, StartsConnectingAndLogsOnlyChangesAfterTheFirstCheck) {
  TestServer server;
  const std::vector<int> statuses = {200, 200, 503, 503, 200};
  int asked = 0;
  server.Route("/health", [&](QTcpSocket* socket) {
    // The index stops at the last entry: requests six and later also get 200, so extra ticks
    // before the wait ends add no change to the log.
    const int status = statuses[std::min<std::size_t>(asked++, statuses.size() - 1)];
    TestServer::Status(status)(socket);
  });
  Subject subject(server.url(), 50ms);
  subject.tray.Start();
  // The event loop has not run since Start, so no answer can have replaced the connecting state.
  EXPECT_EQ(subject.ui.toolTip, QStringLiteral(u"QVL Security NVR \u2014 Connecting..."));
  EXPECT_EQ(subject.ui.icon, testIcons().connecting);

  ASSERT_TRUE(QTest::qWaitFor([&] { return subject.ui.checks >= 5; }, kWaitLimitMs));
  subject.tray.Quit();
  // Of 200, 200, 503, 503, 200 only the third and fifth differ from the one before.
  EXPECT_EQ(subject.logged, QStringList({"Node is offline", "Node is online"}));
  // Icon and tooltip are set at every check, changed or not.
  EXPECT_EQ(subject.ui.iconSets, subject.ui.checks + 1);
  EXPECT_EQ(subject.ui.toolTipSets, subject.ui.checks + 1);
}

TEST(Tray, OpenAdminUIHandsOverTheAddressAndLogsAFailedStart) {
  const QString address = QStringLiteral("http://127.0.0.1:9/admin/");
  Subject subject(address);
  subject.tray.OpenAdminUI();
  // Set only after the first call, so two openings leave just one log line.
  subject.ui.browserError = QStringLiteral("execve: No such file or directory");
  subject.tray.OpenAdminUI();
  EXPECT_EQ(subject.ui.opened, QStringList({address, address}));
  EXPECT_EQ(subject.logged,
            QStringList({"failed to open browser: execve: No such file or directory"}));
}

TEST(Tray, QuitStopsPollingOnce) {
  TestServer server;
  server.Route("/health", TestServer::Status(200));
  Subject subject(server.url(), 50ms);
  subject.tray.Start();
  // Two results show that the ticker really repeats before Quit has to stop it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return subject.ui.checks >= 2; }, kWaitLimitMs));
  subject.tray.Quit();
  subject.tray.Quit();
  EXPECT_EQ(subject.ui.quits, 1);

  const std::size_t asked = server.targets().size();
  const int checks = subject.ui.checks;
  QTest::qWait(20 * 50);  // twenty ticks that must not check
  EXPECT_LE(server.targets().size(), asked + 1) << "at most the check cut short by Quit";
  // A request may already have been on its way, but its result must not reach the UI after Quit.
  EXPECT_EQ(subject.ui.checks, checks);
}

}  // namespace
}  // namespace tray
