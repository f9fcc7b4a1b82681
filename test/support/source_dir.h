#pragma once

#include <filesystem>
#include <string_view>

namespace nvr::testsupport {

// `relative` (for instance "test/fixtures/codec/x.h264") inside the checkout.
std::filesystem::path SourcePath(std::string_view relative);

}  // namespace nvr::testsupport
