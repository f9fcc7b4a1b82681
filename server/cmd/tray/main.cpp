#include <QApplication>
#include <QtGlobal>

#include "server/cmd/tray/icon.h"
#include "server/cmd/tray/log.h"
#include "server/cmd/tray/qt_tray_ui.h"
#include "server/cmd/tray/tray.h"

namespace {

// NVR_NODE_URL as given, read once; the local node by default.
QString nodeAddress() {
  const QString url = qEnvironmentVariable("NVR_NODE_URL");
  return url.isEmpty() ? QStringLiteral("http://localhost:8090") : url;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Closing the menu must not end a program that has no other window.
  QApplication::setQuitOnLastWindowClosed(false);

  auto icons = tray::makeIcons();
  if (!icons) {
    tray::logToStderr(QStringLiteral("generatePNG: ") + icons.error());
    return 1;
  }
  tray::QtTrayUi ui;
  tray::Tray tray(ui, nodeAddress(), std::move(*icons), tray::logToStderr);
  ui.OnClicks([&tray] { tray.OpenAdminUI(); }, [&tray] { tray.Quit(); });
  tray.Start();
  ui.Show();
  return QApplication::exec();
}
