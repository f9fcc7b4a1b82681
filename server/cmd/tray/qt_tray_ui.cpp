/*
 * Puts the tray logic on a real Qt desktop. The constructor builds one menu in a fixed order, and
 * the setters later change the icon, its tooltip and the status item in place. A click travels
 * from its QAction through a callback stored by OnClicks; until that is called, clicks do nothing.
 */
#include "server/cmd/tray/qt_tray_ui.h"

#include <QApplication>
#include <QPixmap>
#include <QProcess>

namespace tray {

QtTrayUi::QtTrayUi() {
  open_ = menu_.addAction(QStringLiteral("Open Admin UI"));
  open_->setToolTip(QStringLiteral("Open admin panel in browser"));
  menu_.addSeparator();
  status_ = menu_.addAction(QStringLiteral("Status: checking..."));
  status_->setEnabled(false);
  menu_.addSeparator();
  quit_ = menu_.addAction(QStringLiteral("Quit"));
  quit_->setToolTip(QStringLiteral("Quit tray agent"));
  // A QMenu keeps item tooltips to itself unless asked.
  menu_.setToolTipsVisible(true);

  // The lambda looks up onOpen_ at click time, so OnClicks can come after this connection is made
  // or replace the callback later.
  QObject::connect(open_, &QAction::triggered, [this] {
    if (onOpen_) onOpen_();
  });
  QObject::connect(quit_, &QAction::triggered, [this] {
    if (onQuit_) onQuit_();
  });
  // The icon does not own the menu. menu_ is declared before icon_, so it is destroyed after the
  // icon that points to it.
  icon_.setContextMenu(&menu_);
}

void QtTrayUi::OnClicks(std::function<void()> openAdminUI, std::function<void()> quit) {
  onOpen_ = std::move(openAdminUI);
  onQuit_ = std::move(quit);
}

void QtTrayUi::Show() { icon_.show(); }

void QtTrayUi::SetIcon(const QByteArray& ico) {
  QPixmap pixmap;
  pixmap.loadFromData(ico, "ICO");
  icon_.setIcon(QIcon(pixmap));
}

void QtTrayUi::SetToolTip(const QString& text) { icon_.setToolTip(text); }

void QtTrayUi::SetStatusTitle(const QString& title) { status_->setText(title); }

std::optional<QString> QtTrayUi::OpenBrowser(const QString& url) {
  // argv, never a shell; a detached child is reaped by the system, not by us.
  QProcess process;
  process.setProgram(QStringLiteral("xdg-open"));
  process.setArguments({url});
  if (!process.startDetached()) return process.errorString();
  return std::nullopt;
}

void QtTrayUi::QuitLoop() { QApplication::quit(); }

}  // namespace tray
