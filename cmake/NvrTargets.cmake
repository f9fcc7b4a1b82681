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
endfunction()

# nvr_test(NAME x_test LABELS unit|integration|peer|slow SOURCES ... DEPS ...)
# Registered per test case, with the given CTest labels.
function(nvr_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE NVR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${A_NAME}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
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
endfunction()

# nvr_soft_deps(out deps...): our own targets (nvr_*) linked only when they
# exist, everything else as given.
function(nvr_soft_deps out)
  set(result "")
  foreach(d ${ARGN})
    if(d MATCHES "^nvr_")
      list(APPEND result "$<TARGET_NAME_IF_EXISTS:${d}>")
    else()
      list(APPEND result ${d})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# nvr_folder(NAME nvr_x [DEPS ...] [TEST_DEPS ...])
# For folders that several people add files to: the library is every .cpp of
# the folder, and tests go by suffix: *_test.cpp (label unit), *_itest.cpp
# (integration), *_ptest.cpp (peer), one executable per kind. Our own targets
# among DEPS are linked when they exist, so a folder builds before its
# neighbours have landed.
function(nvr_folder)
  cmake_parse_arguments(A "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
  nvr_soft_deps(deps ${A_DEPS})
  nvr_soft_deps(tdeps ${A_TEST_DEPS})
  if(NOT lib_sources)
    return()
  endif()
  nvr_library(NAME ${A_NAME} SOURCES ${lib_sources} DEPS ${deps})
  set(labels_test unit)
  set(labels_itest integration)
  set(labels_ptest peer)
  foreach(kind test itest ptest)
    if(${kind}_sources)
      nvr_test(NAME ${A_NAME}_${kind} LABELS ${labels_${kind}}
               SOURCES ${${kind}_sources} DEPS ${A_NAME} ${tdeps})
    endif()
  endforeach()
endfunction()
