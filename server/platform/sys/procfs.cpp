#include "server/platform/sys/procfs.h"

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace nvr::sys {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool ToU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// "Key:   123 kB" -> bytes (or the bare number when there is no unit).
bool KeyValue(std::string_view line, std::string_view key, uint64_t& v) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return false;
  auto f = Fields(line.substr(key.size() + 1));
  if (f.empty() || !ToU64(f[0], v)) return false;
  if (f.size() > 1 && f[1] == "kB") v *= 1024;
  return true;
}

bool IsPartitionOf(std::string_view name, std::string_view disk) {
  if (!name.starts_with(disk) || name.size() == disk.size()) return false;
  std::string_view rest = name.substr(disk.size());
  if (rest.front() == 'p') rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Result<CPUTimes> ParseCPUTimes(std::string_view procStat) {
  std::optional<CPUTimes> out;
  ForEachLine(procStat, [&](std::string_view line) {
    auto f = Fields(line);
    if (out || f.size() < 5 || f[0] != "cpu") return;
    CPUTimes t;
    // user nice system idle iowait irq softirq steal; guest is already in user.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = 0;
      if (!ToU64(f[i], v)) return;
      t.total += v;
      if (i != 4 && i != 5) t.busy += v;
    }
    out = t;
  });
  if (!out) return Fail("/proc/stat: no cpu line");
  return *out;
}

Result<MemInfo> ParseMemInfo(std::string_view meminfo) {
  MemInfo m;
  bool total = false, avail = false;
  ForEachLine(meminfo, [&](std::string_view line) {
    total = total || KeyValue(line, "MemTotal", m.totalBytes);
    avail = avail || KeyValue(line, "MemAvailable", m.availableBytes);
  });
  if (!total || !avail) return Fail("/proc/meminfo: no MemTotal or MemAvailable");
  return m;
}

Result<double> ParseLoadAvg1(std::string_view loadavg) {
  auto f = Fields(loadavg);
  double v = 0;
  if (f.empty()) return Fail("/proc/loadavg: empty");
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  if (ec != std::errc() || p != f[0].data() + f[0].size()) {
    return Fail("/proc/loadavg: not a number: " + std::string(f[0]));
  }
  return v;
}

Result<ProcessStatus> ParseProcessStatus(std::string_view status) {
  ProcessStatus s;
  bool rss = false, threads = false;
  ForEachLine(status, [&](std::string_view line) {
    uint64_t n = 0;
    rss = rss || KeyValue(line, "VmRSS", s.rssBytes);
    if (!threads && KeyValue(line, "Threads", n)) {
      s.threads = int64_t(n);
      threads = true;
    }
  });
  if (!threads) return Fail("status: no Threads");
  return s;
}

Result<std::vector<NetCounters>> ParseNetDev(std::string_view netdev) {
  std::vector<NetCounters> out;
  std::optional<std::string> bad;
  ForEachLine(netdev, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (bad || colon == std::string_view::npos) return;  // the two heading lines
    auto name = Fields(line.substr(0, colon));
    auto f = Fields(line.substr(colon + 1));
    NetCounters c;
    if (name.size() != 1 || f.size() < 9 || !ToU64(f[0], c.recvBytes) ||
        !ToU64(f[8], c.sentBytes)) {
      bad = std::string(line);
      return;
    }
    c.name = std::string(name[0]);
    out.push_back(std::move(c));
  });
  if (bad) return Fail("/proc/net/dev: bad line: " + *bad);
  return out;
}

Result<DiskCounters> ParseDiskStats(std::string_view diskstats) {
  constexpr uint64_t kSector = 512;  // diskstats counts 512-byte sectors on every device
  DiskCounters sum;
  std::vector<std::string> disks;
  std::optional<std::string> bad;
  ForEachLine(diskstats, [&](std::string_view line) {
    auto f = Fields(line);
    if (bad || f.empty()) return;
    uint64_t reads = 0, readSectors = 0, writes = 0, writeSectors = 0;
    if (f.size() < 10 || !ToU64(f[3], reads) || !ToU64(f[5], readSectors) || !ToU64(f[7], writes) ||
        !ToU64(f[9], writeSectors)) {
      bad = std::string(line);
      return;
    }
    std::string_view name = f[2];
    if (name.starts_with("loop") || name.starts_with("ram")) return;
    for (const auto& d : disks) {
      if (IsPartitionOf(name, d)) return;
    }
    disks.emplace_back(name);
    sum.reads += reads;
    sum.writes += writes;
    sum.readBytes += readSectors * kSector;
    sum.writeBytes += writeSectors * kSector;
  });
  if (bad) return Fail("/proc/diskstats: bad line: " + *bad);
  return sum;
}

Result<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return Fail(
        Errorf("open {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<int64_t> CountOpenFDs() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return Fail(Errorf("open /proc/self/fd: {}",
                       std::error_code(errno, std::generic_category()).message()));
  }
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;
}

}  // namespace nvr::sys
