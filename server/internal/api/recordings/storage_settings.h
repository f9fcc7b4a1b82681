#pragma once

// The settings of this node that are never replicated: the storage paths it
// records on, the local disks a path is chosen from, the retention rules and
// the RTSP address it advertises. Each change is written to node_config so
// that the next start reads it back. The same handlers serve the node-to-node
// routes and, for this node, the client routes under
// "/client-api/storage/node/{nodeId}/".

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/internal/storage/config.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/retention.h"
#include "server/internal/storage/segments.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/context.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"
#include "server/platform/sys/volumes.h"

namespace nvr::api {

// The directory a storage path is, directly under a disk's mount point.
inline constexpr std::string_view kArchiveDirName = "QVL-ARCHIVE";
inline constexpr std::string_view kWriteTestFile = ".nvr_write_test";

// `path` made absolute and lexically cleaned, without a trailing "/" (except
// for "/" itself), so that equal places compare equal as texts.
Result<std::string> absCleanPath(std::string_view path);

// The stored storage paths in that form, each once: a list written by an
// earlier version or by hand may spell a path otherwise, and the routes could
// not remove it. A path that cannot be made absolute is kept as stored.
std::vector<std::string> storedStoragePaths(const Context& ctx, storage::ConfigStore& config);

// Segment rows under a path that cleaning changes, moved to the clean form.
struct movedSegmentRows {
  std::string from, to;
  int64_t rows = 0;
};

// Gives the rows of every storage path that rows carry in another spelling (written before the
// paths were loaded in that form) the path's clean form: retention picks a path's oldest rows
// by its text, and would never see them. At each start, so that a move cut short goes on; a
// path without such rows costs an index seek. Rows without a path keep none.
Result<std::vector<movedSegmentRows>> cleanSegmentPaths(const Context& ctx,
                                                        storage::SegmentPathStore& rows);

// Creates `dir` with its missing parents (mode 0755), then writes and removes
// a test file in it. The test file is created exclusively and never through
// a symlink: a leftover one is removed first.
Status prepareArchiveDir(const std::string& dir);

// "host:port" with both parts present ("[::1]:8555" for IPv6).
bool isHostPort(std::string_view addr);

struct rtspAdvertiseResponse {
  std::string Addr;          // as stored, empty when none is or it cannot be read
  bool EnvOverride = false;  // NVR_RTSP_RELAY_ADVERTISE_ADDR is set
  std::string Effective;
};
void to_json(nvr::json::Ordered& j, const rtspAdvertiseResponse& v);

// The address in force: the environment's, else the stored one, else the
// relay's listen address.
std::string effectiveRTSPAdvertise(std::string_view env, std::string_view stored,
                                   std::string_view relayAddr);

// What a change of these settings is audited as: its action, resource type
// and the keys of its details.
struct settingsChange {
  std::string_view action;
  std::string_view resourceType;
  std::array<std::string_view, 2> keys;  // "" for none
  // The details are what the request's query named, not what the reply holds.
  bool keysInQuery = false;
};
inline constexpr settingsChange kPathAdded{"storage_path_added", "storage", {"path"}};
inline constexpr settingsChange kPathRemoved{"storage_path_removed", "storage", {"path"}, true};
inline constexpr settingsChange kRetentionUpdated{
    "retention_updated", "storage", {"retention_days", "min_free_percent"}};
inline constexpr settingsChange kRTSPAdvertiseUpdated{"rtsp_advertise_updated", "node", {"addr"}};

// Records a change that `node` accepted after this node forwarded the
// request: the change's keys from the node's reply (or from the query sent),
// those present, plus "node_id". A reply that is no JSON object gives none.
void auditForwardedChange(http::Request& r, const settingsChange& change, const models::UUID& node,
                          std::string_view reply);

struct storageSettingsDeps {
  storage::LocalFileStore* files = nullptr;        // null: the node keeps no local files
  storage::RetentionManager* retention = nullptr;  // null: no retention runs
  storage::ConfigStore* config = nullptr;          // required
  sys::VolumeProbe* volumes = nullptr;             // required
  std::string rtspRelayAddr;                       // empty when the relay did not start
  std::string rtspAdvertiseEnv;                    // empty: not set
};

class storageSettingsHandlers : public base {
 public:
  storageSettingsHandlers(base b, storageSettingsDeps d);

  // GET /internal/storage/paths
  void listStoragePaths(http::ResponseWriter& w, http::Request& r);
  // POST /internal/storage/paths {"mount_point"}
  void addStoragePath(http::ResponseWriter& w, http::Request& r);
  // DELETE /internal/storage/paths?path=
  void removeStoragePath(http::ResponseWriter& w, http::Request& r);
  // GET /internal/storage/disks
  void listDisks(http::ResponseWriter& w, http::Request& r);
  // GET /internal/storage/retention
  void getRetention(http::ResponseWriter& w, http::Request& r);
  // PUT /internal/storage/retention
  void updateRetention(http::ResponseWriter& w, http::Request& r);
  // GET /internal/rtsp-advertise
  void getRTSPAdvertise(http::ResponseWriter& w, http::Request& r);
  // PUT /internal/rtsp-advertise {"addr"}
  void updateRTSPAdvertise(http::ResponseWriter& w, http::Request& r);

 private:
  // False after answering 500 for a node without a local file store.
  bool haveFiles(http::ResponseWriter& w) const;
  bool haveRetention(http::ResponseWriter& w) const;
  // Writes the file store's whole list under "storage_paths".
  Status persistStoragePaths(const Context& ctx);
  rtspAdvertiseResponse rtspAdvertiseState(const Context& ctx);

  storageSettingsDeps d_;
};

}  // namespace nvr::api
