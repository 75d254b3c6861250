# TAP adapters: persistent TUN devices with their GUID kept as the interface alias.
add_library(vuvo_platform_tap STATIC ${CMAKE_CURRENT_LIST_DIR}/tap.cpp)
target_link_libraries(vuvo_platform_tap PUBLIC vuvo_platform vuvo_support PRIVATE vuvo_platform_ip_helper PkgConfig::MNL)
