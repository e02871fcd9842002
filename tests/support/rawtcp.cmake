# The raw TCP connections of the suites and the benchmarks (rawtcp.h): plain
# C++, so that the benchmarks take them without Qt. Included by both.
if(NOT TARGET pratlin_rawtcp)
    add_library(pratlin_rawtcp STATIC
        ${CMAKE_CURRENT_LIST_DIR}/rawtcp.cpp ${CMAKE_CURRENT_LIST_DIR}/rawtcp.h)
    target_include_directories(pratlin_rawtcp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    set_target_properties(pratlin_rawtcp PROPERTIES AUTOMOC OFF)
endif()
