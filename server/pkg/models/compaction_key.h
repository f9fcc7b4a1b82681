#pragma once

// The compaction key of a replicated event: the thing it is about, so that
// compaction can tell an older event about a thing from the newest one. An
// update and a deletion of one thing share a key.

#include <optional>
#include <string>
#include <vector>

#include "server/pkg/models/event_log.h"

namespace nvr::models {

// "camera/<id>", "group/<id>", "cgroup/<id>", "cuser/<id>", "upref/<id>",
// "vzone/<id>", "dscenario/<id>" or "incident/<id>" (the id as 36-character
// lower-case text; the nil id when the payload names none). Nothing for a type
// without a key (audit entries, unknown types) or a payload that does not
// decode.
std::optional<std::string> CompactKey(const models::ClusterEvent& ev);

// Every event type that has a key.
std::vector<std::string_view> KeyedEventTypes();

}  // namespace nvr::models
