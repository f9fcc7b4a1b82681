#include "server/internal/capture/segment_files.h"

namespace nvr::capture {

const Error ErrStorageNotConfigured = Error::Fixed("storage not configured");
const Error ErrNoFreeStoragePath = Error::Fixed("no storage path with free space");
const Error ErrNoSpace = Error::Fixed("no space left on device");

}  // namespace nvr::capture
