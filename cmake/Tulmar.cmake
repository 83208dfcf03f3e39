# Helpers that every package, test and benchmark goes through, so a new
# package is one line in its own CMakeLists.txt.

set(TULMAR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <shared_mutex> <string> <string_view> <unordered_map>
  <utility> <variant> <vector> <fmt/format.h>)

# One precompiled header for every library and one for every test binary,
# each built once by a target of its own (REUSE_FROM), instead of one copy
# per target. -Winvalid-pch makes a header that stops matching the flags of
# a user visible rather than silently unused.
# -pthread defines _REENTRANT, so every unit gets it (some dependencies'
# flags bring it anyway) and the shared headers match them all.
add_compile_options(-Winvalid-pch -pthread)
add_library(tulmar_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cc)
target_link_libraries(tulmar_pch PUBLIC fmt::fmt Threads::Threads)
target_precompile_headers(tulmar_pch PRIVATE ${TULMAR_PCH_HEADERS})

# tulmar_package(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Makes the static library tulmar_<NAME> (alias tulmar::<NAME>). Public
# headers sit beside the sources and are included as "<NAME>/header.h".
function(tulmar_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tulmar_${name} STATIC ${P_SOURCES})
  add_library(tulmar::${name} ALIAS tulmar_${name})
  target_include_directories(tulmar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tulmar_${name} PUBLIC fmt::fmt Threads::Threads ${P_DEPS}
                        PRIVATE ${P_PRIVATE_DEPS})
  target_precompile_headers(tulmar_${name} REUSE_FROM tulmar_pch)
  if(CMAKE_UNITY_BUILD AND name IN_LIST TULMAR_PLAIN_PACKAGES)
    add_library(tulmar_${name}_plain OBJECT ${P_SOURCES})
    set_target_properties(tulmar_${name}_plain PROPERTIES UNITY_BUILD OFF)
    # The package's own settings, its private ones included, read when
    # generating: the package's CMakeLists.txt may add some after this call.
    target_link_libraries(tulmar_${name}_plain PRIVATE fmt::fmt Threads::Threads ${P_DEPS} ${P_PRIVATE_DEPS})
    target_include_directories(tulmar_${name}_plain PRIVATE $<TARGET_PROPERTY:tulmar_${name},INCLUDE_DIRECTORIES>)
    target_compile_definitions(tulmar_${name}_plain PRIVATE $<TARGET_PROPERTY:tulmar_${name},COMPILE_DEFINITIONS>)
    add_dependencies(tulmar_${name}_plain tulmar_${name})
    target_precompile_headers(tulmar_${name}_plain REUSE_FROM tulmar_pch)
  endif()
endfunction()

# tulmar_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# Makes the GoogleTest binary test_<NAME> and registers its cases with CTest.
function(tulmar_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TARGET tulmar_test_pch)
    add_library(tulmar_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
    target_link_libraries(tulmar_test_pch PUBLIC fmt::fmt Threads::Threads GTest::gtest GTest::gmock)
    target_precompile_headers(tulmar_test_pch PRIVATE ${TULMAR_PCH_HEADERS} <gtest/gtest.h>)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${name} REUSE_FROM tulmar_test_pch)
  # One CTest test per suite (see gtest_suites.cmake), listed when ctest runs.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"cmake_policy(VERSION 3.25)
set(TS_EXE \"$<TARGET_FILE:test_${name}>\")
set(TS_NAME \"${name}\")
set(TS_LABELS \"${name};${T_LABELS}\")
set(TS_TIMEOUT 900)
include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# tulmar_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary.
function(tulmar_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  # bench/floor_ratio.h: the median and the floor comparison every bench shares.
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
