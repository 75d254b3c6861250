# The user's credential store on libsecret (the Secret Service of the session bus).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(vuvo_platform_credentials STATIC ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp)
target_include_directories(vuvo_platform_credentials PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vuvo_platform_credentials PUBLIC vuvo_platform vuvo_support PRIVATE PkgConfig::LIBSECRET)
