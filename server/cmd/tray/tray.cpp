/*
 * Polls a node's health and mirrors each answer on the tray. Start shows the connecting state,
 * starts the ticker and checks at once; check passes its result to show, which repaints every time
 * but logs only changes. Quit latches quit_, after which check does nothing.
 */
#include "server/cmd/tray/tray.h"

#include <utility>

namespace tray {

Tray::Tray(TrayUi& ui, QString nodeUrl, Icons icons, LogFn log,
           std::chrono::milliseconds checkInterval)
    : ui_(ui), nodeUrl_(std::move(nodeUrl)), icons_(std::move(icons)), log_(std::move(log)) {
  ticker_.setInterval(checkInterval);
  QObject::connect(&ticker_, &QTimer::timeout, [this] { check(); });
}

void Tray::Start() {
  ui_.SetIcon(icons_.connecting);
  ui_.SetToolTip(QStringLiteral("QVL Security NVR — Connecting..."));
  ticker_.start();
  // The timer first fires after a full interval, so without this call the first answer would come
  // 5 s late by default.
  check();
}

void Tray::check() {
  // A check lasts at most 3 s, less than a tick; one still running when the
  // ticker fires takes the place of this tick.
  if (quit_ || health_.Busy()) return;
  health_.checkHealth(nodeUrl_, [this](bool online) { show(online); });
}

void Tray::show(bool online) {
  if (online) {
    ui_.SetIcon(icons_.online);
    ui_.SetToolTip(QStringLiteral("QVL Security NVR — Online"));
    ui_.SetStatusTitle(QStringLiteral("Online"));
  } else {
    ui_.SetIcon(icons_.offline);
    ui_.SetToolTip(QStringLiteral("QVL Security NVR — Offline"));
    ui_.SetStatusTitle(QStringLiteral("Offline"));
  }
  // Results true, true, false log one line, "Node is offline". The first result is skipped because
  // previousOnline_ then holds only its initial value, not an observation.
  if (online != previousOnline_ && !firstCheck_) {
    log_(online ? QStringLiteral("Node is online") : QStringLiteral("Node is offline"));
  }
  previousOnline_ = online;
  firstCheck_ = false;
}

void Tray::OpenAdminUI() {
  if (auto err = ui_.OpenBrowser(nodeUrl_)) log_(QStringLiteral("failed to open browser: ") + *err);
}

void Tray::Quit() {
  if (std::exchange(quit_, true)) return;
  ticker_.stop();
  health_.Cancel();
  ui_.QuitLoop();
}

}  // namespace tray
