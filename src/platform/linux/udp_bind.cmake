# The outer UDP transport of the throughput helper's user-space WireGuard device.
add_library(vuvo_platform_udp_bind STATIC ${CMAKE_CURRENT_LIST_DIR}/udp_bind.cpp)
target_include_directories(vuvo_platform_udp_bind PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vuvo_platform_udp_bind PUBLIC vuvo_platform vuvo_support)
