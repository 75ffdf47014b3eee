# The stage: the edge simulator and `veskaloom run` as programs of their own. For the tests here
# and the benchmarks that run the same road, which include this file themselves when tests are off.
find_program(CURL curl REQUIRED)
veskaloom_library(veskaloom_test_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/edge_stage.cpp
    DEPS veskaloom_test_road veskaloom_json veskaloom_platform veskaloom_status_client)
target_include_directories(veskaloom_test_e2e PUBLIC ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(veskaloom_test_e2e veskaloom veskaloom-edgesim)
target_compile_definitions(veskaloom_test_e2e PRIVATE VESKALOOM_PROGRAM="$<TARGET_FILE:veskaloom>"
                                                      EDGESIM_PROGRAM="$<TARGET_FILE:veskaloom-edgesim>"
                                                      CURL_PROGRAM="${CURL}")
