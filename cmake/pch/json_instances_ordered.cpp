/*
 * Instantiates the ordered_json templates that the header declares extern.
 */
#include "cmake/pch/json_instances.h"

NVR_JSON_INSTANCES(template, nlohmann::ordered_map, nlohmann::ordered_json)
