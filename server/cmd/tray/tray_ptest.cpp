// The built tray program on a real X server (Xvfb) with trayer as the tray
// host, against a node answering "/health"; xdotool clicks its menu and
// ImageMagick's import reads the icon's pixels.
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <vector>

#include "test/support/loopback.h"

namespace {

constexpr int kWaitMs = 60000;  // generous: a loaded CI machine

bool waitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(100);
  }
  return true;
}

// True once something accepts connections on 127.0.0.1:port.
bool listening(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return socket.waitForConnected(1000);
}

// The node program, built beside the tray, with its data in `home`.
QString nodeProgram() { return QCoreApplication::applicationDirPath() + "/../node/node"; }

QProcessEnvironment nodeEnv(const QString& home, quint16 apiPort) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LOCALAPPDATA", home);
  env.insert("NVR_API_ADDR", "127.0.0.1:" + QString::number(apiPort));
  env.insert("NVR_RTSP_RELAY_ADDR",
             "127.0.0.1:" + QString::number(nvr::testsupport::FreeLoopbackPort()));
  // The gossip port is fixed: an address of our own keeps it from clashing
  // with other tests' nodes.
  env.insert("NVR_GOSSIP_BIND", QString("127.%1.%2.%3")
                                    .arg(100 + QRandomGenerator::global()->bounded(150))
                                    .arg(1 + QRandomGenerator::global()->bounded(250))
                                    .arg(1 + QRandomGenerator::global()->bounded(250)));
  return env;
}

class TraySmoke : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    display_ = startXvfb();
    ASSERT_FALSE(display_.isEmpty());

    // Records each hand-off to the browser as "<argument count> <first>".
    QDir(dir_.path()).mkdir("bin");
    writeScript(dir_.filePath("bin/xdg-open"), "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" +
                                                   dir_.filePath("opened") + "'\n");
  }

  void TearDown() override {
    // Newest first: the tray before its host, the host before the X server.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      // A terminated X server takes its socket and lock file along.
      if ((*it)->state() != QProcess::NotRunning) (*it)->terminate();
      if (!(*it)->waitForFinished(5000)) {
        (*it)->kill();
        (*it)->waitForFinished(kWaitMs);
      }
    }
  }

  QProcess& start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    processes_.push_back(std::make_unique<QProcess>());
    QProcess& p = *processes_.back();
    p.setProcessEnvironment(env);
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(kWaitMs))
        << program.toStdString() << ": " << p.errorString().toStdString();
    return p;
  }

  // The X server on a display number of its own choosing. By default it
  // resets when its last client leaves and refuses the clients that connect
  // meanwhile: an xdotool call ending before the tray host has connected
  // would keep the host off the display.
  QString startXvfb() {
    QProcess& x = start(
        "Xvfb", {"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"},
        QProcessEnvironment::systemEnvironment());
    QByteArray number;
    waitFor([&] {
      x.waitForReadyRead(100);
      number += x.readAllStandardOutput();
      return number.endsWith('\n') || x.state() == QProcess::NotRunning;
    });
    number = number.trimmed();
    return number.isEmpty() ? QString() : ":" + QString::fromLatin1(number);
  }

  // Programs on the display: no D-Bus session, so Qt embeds its icon by XEmbed.
  QProcessEnvironment desktopEnv() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("PATH", dir_.filePath("bin") + ":" + env.value("PATH"));
    // libdbus, which Qt loads, keeps a buffer until exit.
    env.insert("LSAN_OPTIONS", "suppressions=" + dir_.filePath("lsan.supp"));
    return env;
  }

  QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(desktopEnv());
    p.start(program, args);
    if (!p.waitForFinished(kWaitMs) || p.exitCode() != 0) {
      ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                    << p.readAllStandardError().toStdString();
    }
    return p.readAllStandardOutput();
  }

  // The visible windows of the tray program: its icon and, while open, its menu.
  QStringList trayWindows() {
    QProcess p;
    p.setProcessEnvironment(desktopEnv());
    p.start("xdotool", {"search", "--onlyvisible", "--classname", "^tray$"});
    p.waitForFinished(kWaitMs);  // exits 1 when nothing matches
    return QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  }

  // The centre of the icon's window on the screen.
  QPoint iconCentre(const QString& window) {
    const QString geometry =
        QString::fromLatin1(run("xdotool", {"getwindowgeometry", "--shell", window}));
    auto value = [&](const char* key) {
      const auto m = QRegularExpression(QStringLiteral("^%1=(-?\\d+)$").arg(key),
                                        QRegularExpression::MultilineOption)
                         .match(geometry);
      return m.captured(1).toInt();
    };
    return {value("X") + value("WIDTH") / 2, value("Y") + value("HEIGHT") / 2};
  }

  QColor pixelAt(QPoint at) {
    const QString crop = QStringLiteral("1x1+%1+%2").arg(at.x()).arg(at.y());
    const QString text =
        QString::fromLatin1(run("import", {"-window", "root", "-crop", crop, "txt:-"}));
    const auto m = QRegularExpression(R"(srgb\((\d+),(\d+),(\d+)\))").match(text);
    if (!m.hasMatch()) return {};
    return QColor(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  }

  // Opens the menu with a right click and picks an item by keys. A click
  // while the last menu still closes (and holds the pointer) is lost, so the
  // click is repeated until the menu shows.
  bool choose(QPoint icon, const QStringList& keys) {
    if (!waitFor([&] { return trayWindows().size() == 1; })) return false;
    const bool shown = waitFor([&] {
      run("xdotool",
          {"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "3"});
      return waitFor([&] { return trayWindows().size() >= 2; }, 3000);
    });
    if (!shown) return false;
    run("xdotool", QStringList{"key"} + keys + QStringList{"Return"});
    return true;
  }

  static void writeScript(const QString& path, const QString& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  QTemporaryDir dir_;
  QString display_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(TraySmoke, ShowsTheNodeOpensItsAddressAndQuits) {
  {
    QFile supp(dir_.filePath("lsan.supp"));
    ASSERT_TRUE(supp.open(QIODevice::WriteOnly));
    supp.write("leak:libdbus-1.so\n");
  }
  const quint16 apiPort = nvr::testsupport::FreeLoopbackPort();
  ASSERT_NE(apiPort, 0);
  QProcess& node = start(nodeProgram(), {}, nodeEnv(dir_.filePath("node-home"), apiPort));
  const QString nodeUrl = "http://127.0.0.1:" + QString::number(apiPort);
  // The tray's first check must find the node up: that check is never logged.
  ASSERT_TRUE(waitFor([&] { return listening(apiPort); })) << "the node does not listen";

  QProcessEnvironment env = desktopEnv();
  env.insert("NVR_NODE_URL", nodeUrl);
  const QString program = QCoreApplication::applicationDirPath() + "/tray";
  QProcess& tray = start(program, {}, env);
  // The host comes up after the program, as on a desktop that starts late.
  QProcess& host = start("trayer",
                         {"--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                          "24", "--transparent", "false"},
                         desktopEnv());

  QString iconWindow;
  ASSERT_TRUE(waitFor([&] {
    const QStringList windows = trayWindows();
    if (!windows.isEmpty()) iconWindow = windows.first();
    return !iconWindow.isEmpty();
  })) << "no tray icon; the host "
      << (host.waitForFinished(1000) ? "ended: " + host.readAllStandardError().toStdString()
                                     : std::string("runs"));
  const QPoint icon = iconCentre(iconWindow);
  const QColor green(76, 175, 80), red(244, 67, 54);
  QColor seen;
  EXPECT_TRUE(waitFor([&] { return (seen = pixelAt(icon)) == green; }))
      << "centre " << seen.name().toStdString();

  node.kill();
  node.waitForFinished(kWaitMs);
  EXPECT_TRUE(waitFor([&] { return (seen = pixelAt(icon)) == red; }))
      << "centre " << seen.name().toStdString();

  const QString opened = dir_.filePath("opened");
  ASSERT_TRUE(choose(icon, {"Down"})) << "no menu for Open Admin UI";
  EXPECT_TRUE(waitFor([&] { return QFile::exists(opened); }));
  QFile openedFile(opened);
  ASSERT_TRUE(openedFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(openedFile.readAll()), "1 " + nodeUrl + "\n");

  // Down twice: past the disabled status item to "Quit".
  ASSERT_TRUE(choose(icon, {"Down", "Down"})) << "no menu for Quit";
  ASSERT_TRUE(tray.waitForFinished(kWaitMs)) << "still running after Quit";
  const QString log = QString::fromUtf8(tray.readAllStandardError());
  EXPECT_EQ(tray.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(tray.exitCode(), 0) << log.toStdString();

  const QRegularExpression line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (Node is \w+)$)",
                                QRegularExpression::MultilineOption);
  QStringList changes;
  for (auto it = line.globalMatch(log); it.hasNext();) changes << it.next().captured(1);
  EXPECT_EQ(changes, QStringList{"Node is offline"}) << log.toStdString();
}

}  // namespace
