# Shared build settings and the helpers every folder uses to declare its targets.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(corvane_warnings INTERFACE)
# Project code only: third-party sources are built without these.
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion
                                                  -Wsign-conversion -Werror=switch -Werror)
# GCC 12 takes Asio's coroutine-frame allocation and release for a mismatched pair once it
# inlines the frame's operator new; both are Asio's own and do match.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(corvane_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# A unity build includes several sources into one unit, so GCC takes their anonymous-namespace
# types for a header's and warns that named templates use them; in one source that is sound.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(corvane_warnings INTERFACE -Wno-subobject-linkage)
endif()

if(CORVANE_SANITIZE)
    # UBSan's vptr check looks up the dynamic type at every member access and cast through
    # a polymorphic type: in the Beast and Asio units it is about half of what UBSan adds to
    # the compile time. The build gives up that one check and keeps the rest of UBSan.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # A sanitized program holds millions of pointers in its metadata; as a position-independent
    # executable each is a run-time relocation, which doubles both the link and every start
    # of a test process. gold (part of binutils) links these programs in about half the time.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-fno-pie)
        add_link_options(-no-pie -fuse-ld=gold)
    endif()
endif()
if(CORVANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "CORVANE_FUZZ needs clang (configure with CXX=clang++-16)")
    endif()
    set(CORVANE_TESTS OFF)
    # libstdc++ 12 hides std::expected from clang 16 behind this feature macro,
    # though clang 16 compiles that header correctly.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
    # As in the sanitizer build, without UBSan's vptr check.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

if(CORVANE_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(CORVANE_FUZZ)
    enable_testing()
    # The fuzz build compiles only what the fuzz targets need.
    add_custom_target(corvane_fuzzers)
endif()

# Precompiled headers: the standard and third-party headers that most sources include
# (the JSON library, Boost.Asio, GoogleTest) are parsed once per build instead of once per
# source. On by default in the sanitizer and fuzz builds, whose every source is compiled
# fresh in CI; other builds compile each source on its own includes, so that a missing
# #include still shows. Off under a compiler cache: the precompiled header lives in the
# build folder, and objects that depend on it could not be shared between build folders.
if((CORVANE_SANITIZE OR CORVANE_FUZZ) AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(corvane_pch_default ON)
else()
    set(corvane_pch_default OFF)
endif()
option(CORVANE_PCH "Precompile the common standard and third-party headers" ${corvane_pch_default})
set(corvane_pch_headers
    <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <tuple> <type_traits>
    <unordered_map> <utility> <variant> <vector>
    <nlohmann/json.hpp>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
if(CORVANE_PCH)
    # Every target of ours reuses one of these two, so each is compiled once; the flags
    # that decide whether a precompiled header may be used are the same for all of them.
    # The desktop libraries' pkg-config flags bring -pthread (and its macro) to some
    # targets only, so all are compiled with it.
    target_compile_options(corvane_warnings INTERFACE -pthread)
    set(corvane_pch_source ${CMAKE_BINARY_DIR}/corvane_pch.cpp)
    file(CONFIGURE OUTPUT ${corvane_pch_source} CONTENT "// The precompiled headers' owner.\n")
    add_library(corvane_pch STATIC ${corvane_pch_source})
    target_link_libraries(corvane_pch PRIVATE corvane_warnings)
    target_precompile_headers(corvane_pch PRIVATE ${corvane_pch_headers})
    if(CORVANE_TESTS)
        add_library(corvane_test_pch STATIC ${corvane_pch_source})
        target_link_libraries(corvane_test_pch PRIVATE GTest::gtest GTest::gmock corvane_warnings)
        target_precompile_headers(corvane_test_pch PRIVATE ${corvane_pch_headers}
                                  <gtest/gtest.h> <gmock/gmock.h>)
    endif()
endif()

# corvane_use_pch(TARGET [TEST])
# Lets TARGET's sources use the shared precompiled headers (the test set with TEST).
function(corvane_use_pch name)
    if(NOT CORVANE_PCH)
        return()
    endif()
    if("TEST" IN_LIST ARGN AND TARGET corvane_test_pch)
        target_precompile_headers(${name} REUSE_FROM corvane_test_pch)
    else()
        target_precompile_headers(${name} REUSE_FROM corvane_pch)
    endif()
endfunction()

# corvane_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included as "folder/file.hpp".
function(corvane_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} corvane_warnings)
    corvane_use_pch(${name})
endfunction()

# corvane_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest program. Each test case becomes one CTest test, or, with
# CORVANE_CASES_PER_PROCESS set, the program runs as a few CTest tests that each take
# every n-th case (GoogleTest's sharding): starting a sanitized program that links the
# desktop libraries costs more than most of its cases, so the full run starts far fewer.
set(CORVANE_CASES_PER_PROCESS 0 CACHE STRING
    "Run about this many test cases per test process (0: one process per case)")
function(corvane_test name)
    if(NOT CORVANE_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                          corvane_warnings)
    target_compile_definitions(${name} PRIVATE
        CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        CORVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    corvane_use_pch(${name} TEST)
    if(CORVANE_CASES_PER_PROCESS GREATER 0)
        corvane_add_test_shards(${name} ${A_SOURCES})
    else()
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                             PROPERTIES TIMEOUT 300)
    endif()
endfunction()

# The shards of a test program, as many as its sources' test cases call for; a
# parameterised case counts once, which is close enough to spread the work.
function(corvane_add_test_shards name)
    set(cases 0)
    foreach(source ${ARGN})
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        file(STRINGS ${path} found REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
        list(LENGTH found count)
        math(EXPR cases "${cases} + ${count}")
    endforeach()
    math(EXPR shards "(${cases} + ${CORVANE_CASES_PER_PROCESS} - 1) / ${CORVANE_CASES_PER_PROCESS}")
    if(shards LESS 1)
        set(shards 1)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
        add_test(NAME ${name}.${index} COMMAND ${name})
        set_tests_properties(${name}.${index} PROPERTIES TIMEOUT 900 ENVIRONMENT
                             "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
endfunction()

# corvane_fuzz(NAME SOURCES ... [DEPS ...] [CORPUS dir])
# A libFuzzer target, run for CORVANE_FUZZ_SECONDS as a test of the fuzz build.
function(corvane_fuzz name)
    if(NOT CORVANE_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} corvane_warnings)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    corvane_use_pch(${name})
    add_dependencies(corvane_fuzzers ${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    set(seeds "")
    if(A_CORPUS)
        set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
    endif()
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DWORK=${work}
                     -DSEEDS=${seeds} -DSECONDS=${CORVANE_FUZZ_SECONDS}
                     -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# corvane_bench(NAME SOURCES ... [DEPS ...])
function(corvane_bench name)
    if(NOT CORVANE_BENCH)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    find_package(benchmark REQUIRED)
    if(CORVANE_BENCH_CHECK_ONLY)
        # The test build only keeps the benchmarks compiling: the compiler checks every source
        # (templates instantiated, names resolved) and writes no code, which is most of the cost.
        add_library(${name} OBJECT ${A_SOURCES})
        set_target_properties(${name} PROPERTIES
            CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh)
    else()
        add_executable(${name} ${A_SOURCES})
    endif()
    target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark corvane_warnings)
    corvane_use_pch(${name})
endfunction()

# corvane_compile_fail(NAME SOURCE [INCLUDES dir ...])
# Shows that the type system refuses a misuse: SOURCE must fail to compile, and must
# compile once CORVANE_COMPILE_FAIL_CONTROL is defined (the snippet puts the misuse
# under #ifndef CORVANE_COMPILE_FAIL_CONTROL), so a snippet broken for another reason
# cannot pass. Only the compiler runs; the build tree is not touched.
function(corvane_compile_fail name source)
    if(NOT CORVANE_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "" "" "INCLUDES" ${ARGN})
    set(includes -I${PROJECT_SOURCE_DIR})
    foreach(dir ${A_INCLUDES})
        list(APPEND includes -I${dir})
    endforeach()
    set(compile ${CMAKE_CXX_COMPILER} -std=c++2b -fsyntax-only ${includes}
                ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    add_test(NAME compile_fail.${name}.control COMMAND ${compile} -DCORVANE_COMPILE_FAIL_CONTROL)
    add_test(NAME compile_fail.${name} COMMAND ${compile})
    set_tests_properties(compile_fail.${name} PROPERTIES WILL_FAIL TRUE)
    set_tests_properties(compile_fail.${name} compile_fail.${name}.control PROPERTIES
                         LABELS compile_fail TIMEOUT 120)
endfunction()
