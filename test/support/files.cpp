/*
 * Reads and writes whole files byte for byte, splits text already in memory into lines, and gives
 * a file's permission bits as text.
 */
#include "test/support/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace nvr::testsupport {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
}

std::vector<std::string> FinishedLines(std::string_view text) {
  std::vector<std::string> out;
  // Each pass cuts the text just past its newline: "a\nb\nc" gives "a" and "b", and the "c" left
  // over is never added.
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    out.emplace_back(text.substr(0, end));
  }
  return out;
}

std::vector<std::string> LinesAfter(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // Unlike FinishedLines, getline also yields a last line that has no newline.
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::string FileMode(const std::filesystem::path& p) {
  struct stat st {};
  // A link shows its target's mode, and any stat failure gives "missing".
  if (::stat(p.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 0777);
}

}  // namespace nvr::testsupport
