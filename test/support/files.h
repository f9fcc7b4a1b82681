#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nvr::testsupport {

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

// The permission bits in octal, as ls and the system's texts write them ("640").
std::string FileMode(const std::filesystem::path& p);

}  // namespace nvr::testsupport
