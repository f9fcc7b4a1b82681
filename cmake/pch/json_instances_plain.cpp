/*
 * Instantiates the plain json templates that the header declares extern.
 */
#include "cmake/pch/json_instances.h"

NVR_JSON_INSTANCES(template, std::map, nlohmann::json)
