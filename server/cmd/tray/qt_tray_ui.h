#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>

#include "server/cmd/tray/tray_ui.h"

namespace tray {

// The notification-area icon and its menu. With no tray host yet, Qt shows
// the icon as soon as one appears.
class QtTrayUi : public TrayUi {
 public:
  QtTrayUi();

  // Where the clicks on "Open Admin UI" and "Quit" go.
  void OnClicks(std::function<void()> openAdminUI, std::function<void()> quit);
  void Show();

  const QMenu& menu() const { return menu_; }
  const QSystemTrayIcon& icon() const { return icon_; }

  // TrayUi
  void SetIcon(const QByteArray& ico) override;
  void SetToolTip(const QString& text) override;
  void SetStatusTitle(const QString& title) override;
  std::optional<QString> OpenBrowser(const QString& url) override;
  void QuitLoop() override;

 private:
  QMenu menu_;
  QSystemTrayIcon icon_;
  QAction* open_;
  QAction* status_;
  QAction* quit_;
  std::function<void()> onOpen_, onQuit_;
};

}  // namespace tray
