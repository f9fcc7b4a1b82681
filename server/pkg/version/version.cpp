/*
 * Answers which revision and environment this build has, from macros fixed at compile time.
 */
#include "server/pkg/version/version.h"

#include "vcs_revision.h"  // generated at build time: NVR_VCS_REVISION

#ifndef NVR_COMMIT
#define NVR_COMMIT ""
#endif
#ifndef NVR_ENVIRONMENT
#define NVR_ENVIRONMENT ""
#endif

namespace nvr::version {

std::string_view Commit() {
  constexpr std::string_view fixed = NVR_COMMIT;
  return fixed.empty() ? std::string_view(NVR_VCS_REVISION) : fixed;
}

std::string_view Environment() { return NVR_ENVIRONMENT; }

std::string Short() {
  std::string_view c = Commit();
  // substr stops at the end of the text, so a revision shorter than 12 characters comes back
  // whole.
  return c.empty() ? "unknown" : std::string(c.substr(0, 12));
}

}  // namespace nvr::version
