/*
 * Builds the complete line in memory, writes it with one call and flushes, so that each message
 * appears at once.
 */
#include "server/cmd/tray/log.h"

#include <QDateTime>
#include <cstdio>

namespace tray {

void logToStderr(const QString& message) {
  const QByteArray line =
      (QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss ")) + message)
          .toUtf8() +
      '\n';
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace tray
