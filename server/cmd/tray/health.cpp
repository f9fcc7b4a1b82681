#include "server/cmd/tray/health.h"

#include <QNetworkProxy>
#include <utility>

namespace tray {
namespace {

constexpr int kMaxRedirects = 50;
// Like common HTTP clients: a node does not send a megabyte of headers.
constexpr qsizetype kMaxHeadBytes = 1 << 20;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request target exactly as the address spells it (no "." or "//"
// clean-up), "/" for an empty path.
QByteArray targetOf(const QUrl& url) {
  QByteArray target =
      url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  if (!target.startsWith('/')) target.prepend('/');
  return target;
}

int defaultPort(const QUrl& url) { return url.scheme() == QLatin1String("https") ? 443 : 80; }

// Host and port as the address gives them, without user info.
QByteArray hostHeaderOf(const QUrl& url) {
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() != -1) host += ':' + QByteArray::number(url.port());
  return host;
}

}  // namespace

HealthCheck::HealthCheck() {
  limit_.setSingleShot(true);
  limit_.setTimerType(Qt::PreciseTimer);
  // One timer for the whole exchange: a limit per read would restart with
  // every byte, and a node trickling its reply would never time out.
  QObject::connect(&limit_, &QTimer::timeout, [this] { finish(false); });
}

HealthCheck::~HealthCheck() { Cancel(); }

void HealthCheck::checkHealth(const QString& nodeUrl, std::function<void(bool)> done) {
  Cancel();
  // Appended as text: an address ending in "/" asks for "//health".
  const QUrl url(nodeUrl + QStringLiteral("/health"));
  const QString scheme = url.scheme();
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    done(false);
    return;
  }
  done_ = std::move(done);
  redirects_ = 0;
  limit_.start(kCheckLimit);
  request(url);
}

void HealthCheck::request(const QUrl& url) {
  dropSocket();
  url_ = url;
  received_.clear();
  auto* socket = new QSslSocket;
  socket_ = socket;
  // The node is local: a proxy of the desktop session must not apply.
  socket->setProxy(QNetworkProxy::NoProxy);
  QObject::connect(socket, &QSslSocket::readyRead, socket, [this] { onBytes(); });
  QObject::connect(socket, &QSslSocket::disconnected, socket, [this] { finish(false); });
  QObject::connect(socket, &QSslSocket::errorOccurred, socket, [this] { finish(false); });
  const QByteArray head = "GET " + targetOf(url) + " HTTP/1.1\r\nHost: " + hostHeaderOf(url) +
                          "\r\nUser-Agent: nvr-tray\r\nConnection: close\r\n\r\n";
  const auto port = static_cast<quint16>(url.port(defaultPort(url)));
  if (url.scheme() == QLatin1String("https")) {
    socket->connectToHostEncrypted(url.host(), port);
  } else {
    socket->connectToHost(url.host(), port);
  }
  // Written once connected (and, for https, once encrypted).
  socket->write(head);
}

void HealthCheck::onBytes() {
  received_.append(socket_->readAll());
  // Interim 1xx answers come before the real one.
  for (;;) {
    const qsizetype end = received_.indexOf("\r\n\r\n");
    if (end < 0) break;
    const QByteArray head = received_.left(end);
    received_.remove(0, end + 4);
    const QByteArray status = head.split(' ').value(1);
    if (status.size() == 3 && status.startsWith('1') && status != "101") continue;
    onHead(head);
    return;
  }
  if (received_.size() > kMaxHeadBytes) finish(false);
}

void HealthCheck::onHead(const QByteArray& head) {
  const QList<QByteArray> lines = head.split('\n');
  const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
  bool ok = false;
  const int status = statusLine.value(1).toInt(&ok);
  if (!statusLine.value(0).startsWith("HTTP/1.") || !ok) return finish(false);
  if (!isRedirect(status)) return finish(status == 200);

  QByteArray location;
  for (const QByteArray& line : lines.mid(1)) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "location") {
      location = line.mid(colon + 1).trimmed();
    }
  }
  const QUrl next = url_.resolved(QUrl::fromEncoded(location));
  const bool downgrade =
      url_.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https");
  if (location.isEmpty() || !next.isValid() || downgrade || ++redirects_ > kMaxRedirects ||
      (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https"))) {
    return finish(false);
  }
  request(next);
}

void HealthCheck::finish(bool online) {
  if (!done_) return;
  auto done = std::exchange(done_, nullptr);
  Cancel();
  done(online);
}

void HealthCheck::Cancel() {
  done_ = nullptr;
  limit_.stop();
  dropSocket();
}

void HealthCheck::dropSocket() {
  if (QSslSocket* socket = socket_) {
    socket_.clear();
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
  }
}

}  // namespace tray
