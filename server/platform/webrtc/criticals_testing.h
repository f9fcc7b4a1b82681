#pragma once

// For tests only: a GLib critical (or error) fails the test that is running.
// GStreamer reports a misused object (one used from two threads at once, a
// table changed under a walk over it) on standard error and carries on, so a
// test would pass with the fault in it.

#include <glib.h>
#include <gtest/gtest.h>

namespace nvr::webrtc::testing {

inline void failOnCritical(const gchar* domain, GLogLevelFlags level, const gchar* message,
                           gpointer) {
  g_log_default_handler(domain, level, message, nullptr);
  // From any thread: GoogleTest's failures are thread-safe with pthreads.
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    ADD_FAILURE() << "GLib critical (" << (domain ? domain : "no domain") << "): " << message;
  }
}

// Installed before main, in every test program that includes this header.
inline const bool criticalsFail = (g_log_set_default_handler(failOnCritical, nullptr), true);

}  // namespace nvr::webrtc::testing
