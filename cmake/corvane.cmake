# Shared build settings and the helpers every folder uses to declare its targets.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(corvane_warnings INTERFACE)
# Project code only: third-party sources are built without these.
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion
                                                  -Wsign-conversion -Werror=switch -Werror)

if(CORVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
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
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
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

# corvane_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included as "folder/file.hpp".
function(corvane_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} corvane_warnings)
endfunction()

# corvane_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest program; each test case becomes one CTest test.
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
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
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
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark corvane_warnings)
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
