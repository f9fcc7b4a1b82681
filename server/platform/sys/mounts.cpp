#include "server/platform/sys/mounts.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace nvr::sys {
namespace {

// The kernel escapes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

Result<dev_t> parseDev(std::string_view s) {
  size_t colon = s.find(':');
  unsigned major = 0, minor = 0;
  if (colon == std::string_view::npos) return Fail("bad device number " + std::string(s));
  auto [p1, e1] = std::from_chars(s.data(), s.data() + colon, major);
  auto [p2, e2] = std::from_chars(s.data() + colon + 1, s.data() + s.size(), minor);
  if (e1 != std::errc() || p1 != s.data() + colon || e2 != std::errc() ||
      p2 != s.data() + s.size()) {
    return Fail("bad device number " + std::string(s));
  }
  return makedev(major, minor);
}

Result<Mount> parseLine(std::string_view line) {
  std::vector<std::string_view> f = fields(line);
  // The optional fields vary in number, so the fields after them are found from the "-".
  auto sep = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), "-");
  if (f.size() < 6 || sep == f.end() || f.end() - sep < 3) {
    return Fail("malformed line");
  }
  auto dev = parseDev(f[2]);
  if (!dev) return Fail(dev.error());
  Mount m;
  m.root = unescape(f[3]);
  m.mountPoint = unescape(f[4]);
  m.fsType = unescape(sep[1]);
  m.source = unescape(sep[2]);
  m.dev = *dev;
  return m;
}

}  // namespace

Result<std::vector<Mount>> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto m = parseLine(line);
    if (!m) return Fail(Errorf("parse mountinfo line {}: {}", lineNo, m.error().Message()));
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<Mount>> ReadMountInfo(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Fail(
        Errorf("open {}: {}", file, std::error_code(errno, std::generic_category()).message()));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: read error", file));
  return ParseMountInfo(text.str());
}

bool IsLocalFileSystem(std::string_view fsType) {
  static constexpr std::string_view kLocal[] = {"ext2", "ext3",  "ext4", "xfs",   "btrfs",   "f2fs",
                                                "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "zfs"};
  return std::find(std::begin(kLocal), std::end(kLocal), fsType) != std::end(kLocal);
}

std::vector<Mount> LocalDiskMounts(const std::vector<Mount>& mounts) {
  // Keyed by device number, not by major 0: btrfs uses anonymous device numbers.
  std::map<dev_t, Mount> byDev;
  for (const Mount& m : mounts) {
    if (!IsLocalFileSystem(m.fsType)) continue;
    bool onDevice = m.source.starts_with("/dev/") && !m.source.starts_with("/dev/loop");
    if (!onDevice && m.fsType != "zfs") continue;
    auto [it, inserted] = byDev.try_emplace(m.dev, m);
    const std::string& kept = it->second.mountPoint;
    if (!inserted && (m.mountPoint.size() < kept.size() ||
                      (m.mountPoint.size() == kept.size() && m.mountPoint < kept))) {
      it->second = m;
    }
  }
  std::vector<Mount> out;
  out.reserve(byDev.size());
  for (auto& [dev, m] : byDev) out.push_back(std::move(m));
  std::sort(out.begin(), out.end(),
            [](const Mount& a, const Mount& b) { return a.mountPoint < b.mountPoint; });
  return out;
}

}  // namespace nvr::sys
