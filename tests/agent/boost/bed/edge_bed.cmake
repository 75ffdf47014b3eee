# The boost test bed: the pc namespace (this process) and the edge namespace behind a veth
# pair, with a fake edge of PoPs, lookup services and echo servers. For the tests beside it and
# the boost benchmark, which includes this file itself when tests are off.
veskaloom_library(veskaloom_test_boost_bed
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/edge_bed.cpp
    DEPS veskaloom_base veskaloom_platform veskaloom_proto veskaloom_test_http Boost::headers)
target_include_directories(veskaloom_test_boost_bed PUBLIC ${PROJECT_SOURCE_DIR}/tests)
