# Precompiled headers: the standard library and the third-party headers that
# most units include are parsed once per build instead of once per unit. One
# header for libraries and programs, one for tests (which add GoogleTest);
# every target reuses one of the two, so they are built once. That needs the
# flags to agree: every target has -pthread (Dependencies.cmake) and the
# definitions that fmt, Boost.Stacktrace and GoogleTest read come from the
# same link items as here. A unit whose flags differ still builds correctly:
# GCC then reads the plain headers, and -Winvalid-pch says so.
#
# ccache caches the precompiled header like any object; -fpch-preprocess lets
# it hash the precompiled header instead of preprocessing the headers' text,
# and the sloppiness set in CMakeLists.txt is what its manual asks for. The
# header's launcher (pch/launcher.sh) writes the .sum that units hash in its
# place, so a unit hits in any clone, with any build of the same header.
#
# The header also declares nlohmann's JSON types as explicitly instantiated
# (pch/json_instances.h), so every target that uses it links their one
# instantiation.
option(NVR_PCH "Precompile the standard and third-party headers most units include" ON)

set(NVR_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <expected> <filesystem> <functional> <iomanip> <list> <map> <memory> <mutex>
  <optional> <ranges> <set> <source_location> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <boost/stacktrace/stacktrace.hpp> <fmt/format.h> <cmake/pch/json_instances.h>)
set(NVR_TEST_PCH_HEADERS ${NVR_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

if(NVR_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  set(anchor ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Only the precompiled header is built here.\n")
  foreach(kind pch test_pch)
    add_library(nvr_${kind} OBJECT ${anchor})
    # Named from the checkout's root, so the generated header is the same
    # text in every clone (and hits ccache).
    target_include_directories(nvr_${kind} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(nvr_${kind} PRIVATE fmt::fmt nvr_stacktrace
                          nlohmann_json::nlohmann_json Threads::Threads)
    if(CCACHE_PROGRAM)
      set_property(TARGET nvr_${kind} PROPERTY CXX_COMPILER_LAUNCHER
        ${nvr_ccache_env} bash ${CMAKE_CURRENT_LIST_DIR}/pch/launcher.sh
        ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CCACHE_PROGRAM})
    endif()
  endforeach()
  target_link_libraries(nvr_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(nvr_test_pch PRIVATE ${NVR_TEST_COMPILE_OPTIONS})
  target_precompile_headers(nvr_pch PRIVATE ${NVR_PCH_HEADERS})
  target_precompile_headers(nvr_test_pch PRIVATE ${NVR_TEST_PCH_HEADERS})

  # One unit per JSON type, so the two build side by side.
  add_library(nvr_json_instances STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/json_instances_plain.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/pch/json_instances_ordered.cpp)
  target_include_directories(nvr_json_instances PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(nvr_json_instances PRIVATE nlohmann_json::nlohmann_json)
endif()

# nvr_use_pch(target pch|test_pch): compile target's units with that header.
function(nvr_use_pch target kind)
  if(NVR_PCH)
    target_precompile_headers(${target} REUSE_FROM nvr_${kind})
    target_link_libraries(${target} PRIVATE nvr_json_instances)
  endif()
endfunction()
