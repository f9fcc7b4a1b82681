/*
 * Turns the metric structs into JSON objects and back, and rounds figures to two decimals. Each
 * to_json and from_json pair runs a Writer or a Reader through a chain of calls, one key and one
 * field at a time, each call giving back the object that takes the next. The two chains of a type
 * list the same keys against the same fields, so a key changed in one must change in the other or
 * the value no longer finds its way back. The pair for SystemMetrics joins the others into one
 * nested document.
 */
#include "server/internal/metrics/sample.h"

#include <cmath>

namespace nvr::metrics {

using models::Json;
using models::detail::Reader;
using models::detail::Writer;

void to_json(Json& j, const CPUMetrics& v) {
  Writer{j}("usage_percent", v.UsagePercent)("load_avg_1", v.LoadAvg1);
}
void from_json(const Json& j, CPUMetrics& v) {
  Reader{j}("usage_percent", v.UsagePercent)("load_avg_1", v.LoadAvg1);
}
void to_json(Json& j, const MemMetrics& v) {
  Writer{j}("total_bytes", v.TotalBytes)("used_bytes", v.UsedBytes)("used_percent", v.UsedPercent);
}
void from_json(const Json& j, MemMetrics& v) {
  Reader{j}("total_bytes", v.TotalBytes)("used_bytes", v.UsedBytes)("used_percent", v.UsedPercent);
}
void to_json(Json& j, const NetMetrics& v) {
  Writer{j}("interface", v.Interface)("bytes_recv_per_sec", v.BytesRecvPS)("bytes_sent_per_sec",
                                                                           v.BytesSentPS);
}
void from_json(const Json& j, NetMetrics& v) {
  Reader{j}("interface", v.Interface)("bytes_recv_per_sec", v.BytesRecvPS)("bytes_sent_per_sec",
                                                                           v.BytesSentPS);
}
void to_json(Json& j, const DiskMetrics& v) {
  Writer{j}("read_bytes_per_sec", v.ReadBytesPS)("write_bytes_per_sec", v.WriteBytesPS)(
      "iops_read", v.IOPSRead)("iops_write", v.IOPSWrite);
}
void from_json(const Json& j, DiskMetrics& v) {
  Reader{j}("read_bytes_per_sec", v.ReadBytesPS)("write_bytes_per_sec", v.WriteBytesPS)(
      "iops_read", v.IOPSRead)("iops_write", v.IOPSWrite);
}
void to_json(Json& j, const ProcessMetrics& v) {
  Writer{j}("goroutines", v.Goroutines)("fds_open", v.FDsOpen)("fds_limit", v.FDsLimit)(
      "connections_shed", v.ConnectionsShed);
}
void from_json(const Json& j, ProcessMetrics& v) {
  Reader{j}("goroutines", v.Goroutines)("fds_open", v.FDsOpen)("fds_limit", v.FDsLimit)(
      "connections_shed", v.ConnectionsShed);
}
void to_json(Json& j, const CameraError& v) {
  Writer{j}("camera_id", v.CameraID)("camera_name", v.CameraName)("error", v.Error)("reconnects",
                                                                                    v.Reconnects);
}
void from_json(const Json& j, CameraError& v) {
  Reader{j}("camera_id", v.CameraID)("camera_name", v.CameraName)("error", v.Error)("reconnects",
                                                                                    v.Reconnects);
}
// Here "error" is a whole number beside "recording" and "offline", while "errors" is the list of
// CameraError records. The keys differ by one letter but hold different JSON types, so they cannot
// stand in for each other.
void to_json(Json& j, const CaptureMetrics& v) {
  Writer{j}("recording", v.Recording)("error", v.Error)("offline", v.Offline)(
      "total_bitrate_bps", v.TotalBitrate)("reconnects_total", v.ReconnectsTotal)("errors",
                                                                                  v.Errors);
}
void from_json(const Json& j, CaptureMetrics& v) {
  Reader{j}("recording", v.Recording)("error", v.Error)("offline", v.Offline)(
      "total_bitrate_bps", v.TotalBitrate)("reconnects_total", v.ReconnectsTotal)("errors",
                                                                                  v.Errors);
}
// The key "total_bitrate_bps" also occurs in CaptureMetrics; the two do not collide because
// SystemMetrics puts them under "streaming" and "capture".
void to_json(Json& j, const StreamMetrics& v) {
  Writer{j}("active_sessions", v.ActiveSessions)("total_bitrate_bps", v.TotalBitrate);
}
void from_json(const Json& j, StreamMetrics& v) {
  Reader{j}("active_sessions", v.ActiveSessions)("total_bitrate_bps", v.TotalBitrate);
}
// Fields that are structs go under one key each, so a rate is found at a path such as "disk", then
// "iops_read". "network" takes a list, one element per interface.
void to_json(Json& j, const SystemMetrics& v) {
  Writer{j}("timestamp", v.Timestamp)("cpu", v.CPU)("memory", v.Memory)("network", v.Network)(
      "disk", v.Disk)("process", v.Process)("capture", v.Capture)("streaming", v.Streaming);
}
void from_json(const Json& j, SystemMetrics& v) {
  Reader{j}("timestamp", v.Timestamp)("cpu", v.CPU)("memory", v.Memory)("network", v.Network)(
      "disk", v.Disk)("process", v.Process)("capture", v.Capture)("streaming", v.Streaming);
}

// Scales, rounds to a whole number and scales back: 0.125 becomes 12.5, then 13, then 0.13, and
// -0.125 gives -0.13. The result is the double closest to that hundredth. NaN and infinities come
// out as they went in.
double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace nvr::metrics
