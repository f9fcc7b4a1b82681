#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>

#include "server/cmd/tray/health.h"
#include "server/cmd/tray/icon.h"
#include "server/cmd/tray/tray_ui.h"

namespace tray {

inline constexpr std::chrono::milliseconds kCheckInterval{5000};

// Writes one log line.
using LogFn = std::function<void(const QString&)>;

// The poll and menu logic: checks the node at once and then at every tick,
// shows the result through the UI, and answers the two menu items.
class Tray {
 public:
  Tray(TrayUi& ui, QString nodeUrl, Icons icons, LogFn log,
       std::chrono::milliseconds checkInterval = kCheckInterval);

  // Shows the connecting state and starts polling.
  void Start();
  void OpenAdminUI();
  // Stops polling and ends the event loop; only the first call does anything.
  void Quit();

 private:
  void check();
  void show(bool online);

  TrayUi& ui_;
  const QString nodeUrl_;
  const Icons icons_;
  const LogFn log_;
  HealthCheck health_;
  QTimer ticker_;
  bool previousOnline_ = false;
  bool firstCheck_ = true;
  bool quit_ = false;
};

}  // namespace tray
