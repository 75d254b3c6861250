# HTTPS client on libcurl (OpenSSL flavour).
add_library(vuvo_platform_https STATIC ${CMAKE_CURRENT_LIST_DIR}/https.cpp)
target_include_directories(vuvo_platform_https PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vuvo_platform_https PUBLIC vuvo_platform vuvo_support PRIVATE PkgConfig::CURL)
