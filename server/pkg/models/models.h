#pragma once

// Every record of the system.

#include "server/pkg/models/camera.h"
#include "server/pkg/models/camera_group.h"
#include "server/pkg/models/event_log.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/node.h"
#include "server/pkg/models/records.h"
#include "server/pkg/models/user.h"
#include "server/pkg/models/uuid.h"
