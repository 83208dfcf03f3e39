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

# tulmar_plain_check(TARGET NAME PCH SOURCES ... DEPS ...)
# In a unity build, when TULMAR_PLAIN_PACKAGES holds NAME or "all": the
# sources of TARGET once more, file by file, front end only
# (cmake/syntax_only.sh), with TARGET's include directories and definitions
# and the same precompiled header as the plain build. A file that leans on
# what its neighbours in a unity unit include fails here, as it would in
# the plain build.
function(tulmar_plain_check target name pch)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CMAKE_UNITY_BUILD OR NOT ("all" IN_LIST TULMAR_PLAIN_PACKAGES OR name IN_LIST TULMAR_PLAIN_PACKAGES))
    return()
  endif()
  add_library(${target}_plain OBJECT ${C_SOURCES})
  set_target_properties(${target}_plain PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh;${CMAKE_CXX_COMPILER_LAUNCHER}")
  target_link_libraries(${target}_plain PRIVATE ${C_DEPS})
  target_include_directories(${target}_plain PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_plain PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  add_dependencies(${target}_plain ${target})
  target_precompile_headers(${target}_plain REUSE_FROM ${pch})
endfunction()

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
  # The package's own settings, its private ones included, read when
  # generating: the package's CMakeLists.txt may add some after this call.
  tulmar_plain_check(tulmar_${name} ${name} tulmar_pch
    SOURCES ${P_SOURCES} DEPS fmt::fmt Threads::Threads ${P_DEPS} ${P_PRIVATE_DEPS})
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
  tulmar_plain_check(test_${name} ${name} tulmar_test_pch
    SOURCES ${T_SOURCES} DEPS ${T_DEPS} GTest::gtest GTest::gmock)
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
