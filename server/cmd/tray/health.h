#pragma once

#include <QByteArray>
#include <QPointer>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>

namespace tray {

// The whole health exchange, redirects included, fits in this.
inline constexpr std::chrono::milliseconds kCheckLimit{3000};

// Asks a node's "/health" whether it answers with 200, one check at a time,
// on the calling thread's event loop.
//
// A small HTTP/1.1 client of its own rather than QNetworkAccessManager, which
// normalises the path it sends ("//health" goes out as "/health"): the
// address is used as given. Redirects follow Qt's default policy (301, 302,
// 303, 307 and 308, never from https to http, at most 50); no proxy.
class HealthCheck {
 public:
  HealthCheck();
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Starts checkHealth for the node address; `done` gets true only for a
  // final status of 200 and false for every failure, on the event loop (or at
  // once when no request can be built).
  void checkHealth(const QString& nodeUrl, std::function<void(bool)> done);
  bool Busy() const { return static_cast<bool>(done_); }
  // Abandons the check in flight; its `done` is not called.
  void Cancel();

 private:
  void request(const QUrl& url);
  void onBytes();
  void onHead(const QByteArray& head);
  void finish(bool online);
  void dropSocket();

  QTimer limit_;
  QPointer<QSslSocket> socket_;
  QUrl url_;
  QByteArray received_;
  int redirects_ = 0;
  std::function<void(bool)> done_;
};

}  // namespace tray
