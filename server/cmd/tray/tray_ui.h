#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tray {

// What the tray logic asks of the desktop: the notification-area icon, its
// menu's status item, the browser and the event loop.
class TrayUi {
 public:
  virtual ~TrayUi() = default;

  // `ico` holds an ICO file.
  virtual void SetIcon(const QByteArray& ico) = 0;
  virtual void SetToolTip(const QString& text) = 0;
  virtual void SetStatusTitle(const QString& title) = 0;
  // Starts the browser on the address without waiting for it; the reason
  // when it cannot be started.
  virtual std::optional<QString> OpenBrowser(const QString& url) = 0;
  virtual void QuitLoop() = 0;
};

}  // namespace tray
