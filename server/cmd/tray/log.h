#pragma once

#include <QString>

namespace tray {

// Writes "YYYY/MM/DD HH:MM:SS message" to standard error, in local time.
void logToStderr(const QString& message);

}  // namespace tray
