#pragma once

// Host counters from /proc: pure parsers over the files' text, and thin
// readers of the real files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::sys {

// Processor time summed over all processors, in clock ticks.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  bool operator==(const CPUTimes&) const = default;
};
// The "cpu" line of /proc/stat; idle and iowait count as not busy.
Result<CPUTimes> ParseCPUTimes(std::string_view procStat);

struct MemInfo {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
  bool operator==(const MemInfo&) const = default;
};
// /proc/meminfo's MemTotal and MemAvailable.
Result<MemInfo> ParseMemInfo(std::string_view meminfo);

// The first field of /proc/loadavg.
Result<double> ParseLoadAvg1(std::string_view loadavg);

struct ProcessStatus {
  uint64_t rssBytes = 0;
  int64_t threads = 0;
  bool operator==(const ProcessStatus&) const = default;
};
// VmRSS and Threads of /proc/<pid>/status.
Result<ProcessStatus> ParseProcessStatus(std::string_view status);

struct NetCounters {
  std::string name;
  uint64_t recvBytes = 0;
  uint64_t sentBytes = 0;
  bool operator==(const NetCounters&) const = default;
};
// Per-interface byte counters of /proc/net/dev, in file order.
Result<std::vector<NetCounters>> ParseNetDev(std::string_view netdev);

struct DiskCounters {
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
  bool operator==(const DiskCounters&) const = default;
};
// /proc/diskstats summed over whole disks: partitions (which the kernel lists
// after their disk) and loop/ram devices would count the same bytes twice or
// count memory.
Result<DiskCounters> ParseDiskStats(std::string_view diskstats);

// The whole text of a /proc file (their sizes are not known in advance).
Result<std::string> ReadProcFile(const std::string& path);
// Entries of /proc/self/fd, without the one the listing itself holds.
Result<int64_t> CountOpenFDs();

}  // namespace nvr::sys
