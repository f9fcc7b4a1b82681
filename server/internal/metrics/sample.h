/*
 * Declares plain value types for the readings, with the functions that convert them to and from
 * JSON. SystemMetrics holds one struct per area by value, so copying a sample copies all its
 * readings and shares nothing with the source. Numbers start at zero and text and lists start
 * empty, which means a field nobody filled in looks the same as a true reading of zero.
 */
#pragma once

// One sample of the node's health; the same JSON is the metrics endpoints'
// body and a history row's data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/platform/core/time.h"

namespace nvr::metrics {

struct CPUMetrics {
  double UsagePercent = 0;
  double LoadAvg1 = 0;
  // Compares field by field, the doubles exactly: two samples differ on the smallest rounding
  // difference, and one that holds NaN is not even equal to itself.
  bool operator==(const CPUMetrics&) const = default;
};
struct MemMetrics {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  double UsedPercent = 0;
  bool operator==(const MemMetrics&) const = default;
};
struct NetMetrics {
  std::string Interface;
  double BytesRecvPS = 0;
  double BytesSentPS = 0;
  bool operator==(const NetMetrics&) const = default;
};
struct DiskMetrics {
  double ReadBytesPS = 0;
  double WriteBytesPS = 0;
  uint64_t IOPSRead = 0;
  uint64_t IOPSWrite = 0;
  bool operator==(const DiskMetrics&) const = default;
};
struct ProcessMetrics {
  int64_t Goroutines = 0;
  int64_t FDsOpen = 0;
  // Unsigned, while FDsOpen is signed: comparing the two directly converts FDsOpen, and a negative
  // value would turn into a huge one.
  uint64_t FDsLimit = 0;
  // Client connections refused, or closed to make room, by a connection cap
  // since the node started.
  int64_t ConnectionsShed = 0;
  bool operator==(const ProcessMetrics&) const = default;
};
struct CameraError {
  std::string CameraID;
  std::string CameraName;
  std::string Error;
  int64_t Reconnects = 0;
  bool operator==(const CameraError&) const = default;
};
struct CaptureMetrics {
  int64_t Recording = 0;
  int64_t Error = 0;
  int64_t Offline = 0;
  int64_t TotalBitrate = 0;
  int64_t ReconnectsTotal = 0;
  // A plain vector, so without failing cameras it is empty and not absent, unlike
  // SystemMetrics::Network.
  std::vector<CameraError> Errors;
  bool operator==(const CaptureMetrics&) const = default;
};
struct StreamMetrics {
  int64_t ActiveSessions = 0;
  int64_t TotalBitrate = 0;
  bool operator==(const StreamMetrics&) const = default;
};

struct SystemMetrics {
  Time Timestamp = kZeroTime;
  CPUMetrics CPU;
  MemMetrics Memory;
  // An empty list is a third state besides nullopt and a filled list, and compares unequal to
  // nullopt.
  std::optional<std::vector<NetMetrics>> Network;  // null when no interface qualifies
  DiskMetrics Disk;
  ProcessMetrics Process;
  CaptureMetrics Capture;
  StreamMetrics Streaming;
  bool operator==(const SystemMetrics&) const = default;
};

// These conversions stay in the namespace of the structs, so that argument-dependent lookup finds
// them when called from another namespace.
void to_json(models::Json& j, const CPUMetrics& v);
void from_json(const models::Json& j, CPUMetrics& v);
void to_json(models::Json& j, const MemMetrics& v);
void from_json(const models::Json& j, MemMetrics& v);
void to_json(models::Json& j, const NetMetrics& v);
void from_json(const models::Json& j, NetMetrics& v);
void to_json(models::Json& j, const DiskMetrics& v);
void from_json(const models::Json& j, DiskMetrics& v);
void to_json(models::Json& j, const ProcessMetrics& v);
void from_json(const models::Json& j, ProcessMetrics& v);
void to_json(models::Json& j, const CameraError& v);
void from_json(const models::Json& j, CameraError& v);
void to_json(models::Json& j, const CaptureMetrics& v);
void from_json(const models::Json& j, CaptureMetrics& v);
void to_json(models::Json& j, const StreamMetrics& v);
void from_json(const models::Json& j, StreamMetrics& v);
void to_json(models::Json& j, const SystemMetrics& v);
void from_json(const models::Json& j, SystemMetrics& v);

// Rounded to the nearest hundredth, halves away from zero.
double round2(double v);

}  // namespace nvr::metrics
