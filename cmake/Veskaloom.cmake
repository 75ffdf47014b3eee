# Build helpers shared by every module folder.

set(VESKALOOM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Wconversion -Wsign-conversion
    -Wmissing-declarations -Wextra-semi)

if(VESKALOOM_WERROR)
    list(APPEND VESKALOOM_WARNINGS -Werror)
endif()

if(VESKALOOM_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang 14's function-type check cannot emit coroutine frames at -O2 with debug
        # information ("Cannot represent a difference across sections").
        add_compile_options(-fno-sanitize=function)
    endif()
    add_link_options(-fsanitize=address,undefined)
endif()

if(VESKALOOM_TSAN)
    if(VESKALOOM_SANITIZE)
        message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # ThreadSanitizer does not model fences: Asio's handler hand-offs are ordered by the mutexes
    # of its queues anyway, which it does model.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
    # With the instrumentation, g++ 12 sees uninitialised std::variant members in inlined
    # library code that cannot happen; the dev and release builds keep this warning.
    list(APPEND VESKALOOM_WARNINGS -Wno-maybe-uninitialized)
endif()

if(VESKALOOM_FUZZ)
    # Coverage feedback from every library, not only from the fuzz entry points.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt,
# so that a new module joins the build by adding its own folder and nothing else.
function(veskaloom_add_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# veskaloom_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with the project's warnings; its public include root is src/.
function(veskaloom_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${VESKALOOM_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# veskaloom_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|netns|browser|desktop]
#                [TIMEOUT seconds])
# A GoogleTest binary whose cases are registered one by one with ctest under the given labels.
function(veskaloom_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE ${VESKALOOM_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        VESKALOOM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESKALOOM_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES)
    foreach(label IN LISTS ARG_LABELS)
        set_property(GLOBAL APPEND PROPERTY VESKALOOM_TIER_${label} ${name})
    endforeach()
endfunction()

# veskaloom_test_tiers(<label>...)
# A target tests_<label> per tier that builds only that tier's test programs, so that a build
# that runs one tier (the ThreadSanitizer one) builds no more than it needs.
function(veskaloom_test_tiers)
    foreach(label IN LISTS ARGN)
        get_property(programs GLOBAL PROPERTY VESKALOOM_TIER_${label})
        add_custom_target(tests_${label})
        if(programs)
            add_dependencies(tests_${label} ${programs})
        endif()
    endforeach()
endfunction()

# veskaloom_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program; benchmarks print figures and never fail a build.
function(veskaloom_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
    target_compile_options(${name} PRIVATE ${VESKALOOM_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} veskaloom_alloc_counter benchmark::benchmark)
endfunction()

# veskaloom_fuzz(<name> SOURCES ... [DEPS ...] [RUNS n] [CORPUS folder] [DICT file])
# A libFuzzer target; ctest (label fuzz) runs it briefly, starting from the seed corpus
# (corpus/<name>/ unless CORPUS names another folder) and with the dictionary (<name>.dict
# unless DICT names another file) when they exist; relative paths are taken from the target's
# source folder. What the run finds goes to a folder in the build tree, never into the sources.
function(veskaloom_fuzz name)
    cmake_parse_arguments(ARG "" "RUNS;CORPUS;DICT" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_RUNS)
        set(ARG_RUNS 200000)
    endif()
    if(NOT ARG_CORPUS)
        set(ARG_CORPUS corpus/${name})
    endif()
    if(NOT ARG_DICT)
        set(ARG_DICT ${name}.dict)
    endif()
    cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(ABSOLUTE_PATH ARG_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
    target_compile_options(${name} PRIVATE ${VESKALOOM_WARNINGS} -fsanitize=fuzzer,address,undefined
                                           -fno-sanitize=function)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})

    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${found})
    set(arguments -runs=${ARG_RUNS} -max_total_time=60 -seed=1 -rss_limit_mb=2048)
    if(EXISTS ${ARG_DICT})
        list(APPEND arguments -dict=${ARG_DICT})
    endif()
    list(APPEND arguments ${found})
    if(IS_DIRECTORY ${ARG_CORPUS})
        list(APPEND arguments ${ARG_CORPUS})
    endif()
    add_test(NAME ${name} COMMAND ${name} ${arguments})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# veskaloom_embedded_files(<name> DIR <folder> [FALLBACK_DIR <folder>] NAMESPACE <ns> FUNCTION <fn>)
# A static library that carries every file of the folder (or of the fallback folder, when the
# folder has no index.html) in the program, and the function <ns>::<fn>() that gives their
# table (agent/local/embedded_table.hpp). The folder is looked at on every build, so files that
# another build step writes there are picked up.
function(veskaloom_embedded_files name)
    cmake_parse_arguments(ARG "" "DIR;FALLBACK_DIR;NAMESPACE;FUNCTION" "" ${ARGN})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    add_custom_target(${name}_table
        COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DFALLBACK_DIR=${ARG_FALLBACK_DIR}
                -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION} -DOUT=${out}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
        BYPRODUCTS ${out}
        VERBATIM)
    veskaloom_library(${name} SOURCES ${out})
    add_dependencies(${name} ${name}_table)
endfunction()
