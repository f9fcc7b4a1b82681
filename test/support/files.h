#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nvr::testsupport {

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

// The lines of `text` that end in a newline, without it. A file another
// process is writing may end in half a line; that one is left for a later read.
std::vector<std::string> FinishedLines(std::string_view text);

// The lines of `text` that start with `prefix`, without it.
std::vector<std::string> LinesAfter(std::string_view text, std::string_view prefix);

// The permission bits in octal, as ls and the system's texts write them ("640").
std::string FileMode(const std::filesystem::path& p);

}  // namespace nvr::testsupport
