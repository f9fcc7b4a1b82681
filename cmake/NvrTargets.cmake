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
