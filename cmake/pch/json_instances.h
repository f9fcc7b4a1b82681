// Explicit instantiations of nlohmann's JSON types. With ASan and UBSan, the
// parser, the serializer and basic_json's members were most of the code that
// a unit using JSON compiled; declared extern here (for every unit, through
// the precompiled header) and instantiated once in json_instances_*.cpp,
// they are compiled once per build (a unit still compiles what it inlines).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#define NVR_JSON_INSTANCES(X, ObjectType, Json)                                                 \
  X class nlohmann::basic_json<ObjectType>;                                                     \
  X class nlohmann::detail::serializer<Json>;                                                   \
  X class nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  X class nlohmann::detail::lexer<                                                              \
      Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;             \
  X class nlohmann::detail::parser<Json,                                                        \
                                   nlohmann::detail::iterator_input_adapter<const char*>>;      \
  X class nlohmann::detail::parser<                                                             \
      Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;             \
  X class nlohmann::detail::json_sax_dom_parser<Json>;                                          \
  X class nlohmann::detail::json_sax_dom_callback_parser<Json>;

NVR_JSON_INSTANCES(extern template, std::map, nlohmann::json)
NVR_JSON_INSTANCES(extern template, nlohmann::ordered_map, nlohmann::ordered_json)
