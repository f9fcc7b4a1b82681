#pragma once

#include <string>
#include <string_view>

// Build identification, fixed before start-up begins.
namespace nvr::version {

// The source revision: NVR_COMMIT of the build, else the revision of the
// checkout it was built from, else empty.
std::string_view Commit();

// The deployment environment ("production" for release builds); empty stands
// for "development".
std::string_view Environment();

// Commit cut to 12 characters, "unknown" when empty: the release name of
// error reports.
std::string Short();

}  // namespace nvr::version
