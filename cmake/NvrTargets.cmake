# nvr_include_folder(dir): an include folder that the build fills, made at
# configure time. ccache names a folder that does not exist yet differently
# ("./dir" instead of "dir"), so units compiled before its first file is
# written would otherwise get other cache keys than the rest, and a clone
# built in another order would miss them.
function(nvr_include_folder dir)
  file(MAKE_DIRECTORY ${dir})
endfunction()
nvr_include_folder(${CMAKE_BINARY_DIR}/generated)

# nvr_add_subdirectories(roots...): add every immediate child folder of each
# root that has a CMakeLists.txt.
function(nvr_add_subdirectories)
  foreach(root ${ARGN})
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${root}/*)
    list(SORT children)
    foreach(child ${children})
      if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      endif()
    endforeach()
  endforeach()
endfunction()

# nvr_library(NAME nvr_x SOURCES ... [DEPS ...])
# One static library per folder; headers are included as "server/<path>/x.h".
function(nvr_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
  nvr_only_targets(${A_NAME})
  nvr_use_pch(${A_NAME} pch)
endfunction()

# A link item that could name a target must be one: a misspelt nvr_* name
# fails at generate time instead of becoming "-lnvr_typo".
function(nvr_only_targets target)
  set_target_properties(${target} PROPERTIES LINK_LIBRARIES_ONLY_TARGETS ON)
endfunction()

# nvr_test(NAME x_test LABELS unit|integration|peer|slow SOURCES ... DEPS ...
#          [COST n])
# Registered per test case, with the given CTest labels. Tests are listed when
# ctest starts (not after each link), so the build never runs a test binary.
# Tests find their fixtures through test/support (SourcePath), so no absolute
# path is compiled into a test unit and a clone elsewhere hits the cache.
# ctest -j starts the costliest cases first; until it has timings of its own
# (a fresh clone) the cost says which ones those are: peer cases by default,
# a target's COST for the longest, so no long case starts last and ends the
# run alone.
function(nvr_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_COST)
    if("peer" IN_LIST A_LABELS)
      set(A_COST 10)
    else()
      set(A_COST 1)
    endif()
  endif()
  nvr_unity_sources(units ${A_NAME} ${A_SOURCES})
  add_executable(${A_NAME} ${units})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} nvr_testsupport
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${A_NAME} PRIVATE ${NVR_TEST_COMPILE_OPTIONS})
  nvr_only_targets(${A_NAME})
  nvr_use_pch(${A_NAME} test_pch)
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_COST}
    DISCOVERY_TIMEOUT 60)
  nvr_test_resources(${A_NAME})
endfunction()

# nvr_unity_sources(out target sources...): the units that compile `sources`.
# Test units spend most of their time generating the same inline code of
# GoogleTest, fmt and our headers, so with NVR_UNITY_TESTS each group of
# NVR_UNITY_BATCH sources compiles as one unit that includes its members by
# their path from the checkout's root: the same text in every clone, so
# ccache hits as for any unit. Sources in NVR_UNITY_ALONE (paths from the
# root) compile alone.
option(NVR_UNITY_TESTS "Compile test sources in groups" ON)
set(NVR_UNITY_BATCH 8)
function(nvr_unity_sources out target)
  if(NOT NVR_UNITY_TESTS)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(units "")
  set(members "")
  set(batch 0)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel IN_LIST NVR_UNITY_ALONE)
      list(APPEND units ${abs})
      continue()
    endif()
    list(APPEND members ${rel})
    list(LENGTH members n)
    if(n EQUAL NVR_UNITY_BATCH)
      nvr_write_unity(unit ${target} ${batch} ${members})
      list(APPEND units ${unit})
      set(members "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  if(members)
    nvr_write_unity(unit ${target} ${batch} ${members})
    list(APPEND units ${unit})
  endif()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

function(nvr_write_unity out target batch)
  set(text "// Generated: the test sources of one group of ${target}.\n")
  foreach(m ${ARGN})
    string(APPEND text "#include \"${m}\"\n")
  endforeach()
  set(unit ${CMAKE_BINARY_DIR}/unity/${target}_${batch}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
  set(${out} ${unit} PARENT_SCOPE)
endfunction()

# A headless Chromium takes about two cores on its own: cases whose name says
# Chromium hold one lock, so two never run at once, and count as two
# processors, so ctest -j does not start other tests beside one on a small
# machine. The cases are known only once ctest lists them, hence a script run
# after the listing.
function(nvr_test_resources target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cmake)
  file(WRITE ${script}
    "foreach(t IN LISTS ${target}_TESTS)\n"
    "  if(t MATCHES \"Chromium\")\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK chromium PROCESSORS 2)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# nvr_bench(NAME x_bench SOURCES ... DEPS ...): a Google Benchmark program.
function(nvr_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  nvr_only_targets(${A_NAME})
  nvr_use_pch(${A_NAME} pch)
endfunction()

# nvr_folder(NAME nvr_x [ROOMS dir ...] [DEPS ...] [TEST_DEPS ...])
# For folders that several people add files to: the library is every .cpp of
# the folder and of its ROOMS (subfolders by concern), and tests go by suffix:
# *_test.cpp (label unit), *_itest.cpp (integration), *_ptest.cpp (peer), one
# executable per kind. Every target named in DEPS must exist: a misspelt one
# fails the configure step.
function(nvr_folder)
  cmake_parse_arguments(A "" "NAME" "ROOMS;DEPS;TEST_DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(room ${A_ROOMS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.cpp)
  endforeach()
  file(GLOB all CONFIGURE_DEPENDS ${patterns})
  set(lib_sources "")
  foreach(kind test itest ptest)
    set(${kind}_sources "")
  endforeach()
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_itest\\.cpp$")
      list(APPEND itest_sources ${f})
    elseif(f MATCHES "_ptest\\.cpp$")
      list(APPEND ptest_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(NOT lib_sources)
    return()
  endif()
  nvr_library(NAME ${A_NAME} SOURCES ${lib_sources} DEPS ${A_DEPS})
  set(labels_test unit)
  set(labels_itest integration)
  set(labels_ptest peer)
  foreach(kind test itest ptest)
    if(${kind}_sources)
      nvr_test(NAME ${A_NAME}_${kind} LABELS ${labels_${kind}}
               SOURCES ${${kind}_sources} DEPS ${A_NAME} ${A_TEST_DEPS})
    endif()
  endforeach()
endfunction()
