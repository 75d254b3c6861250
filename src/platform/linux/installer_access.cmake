# What the installer needs of the system besides the service manager and processes: files and folders
# reached without following links, the registry hives, the elevation check and the console user.
add_library(vuvo_platform_nofollow_files STATIC ${CMAKE_CURRENT_LIST_DIR}/nofollow_files.cpp)
target_link_libraries(vuvo_platform_nofollow_files PUBLIC vuvo_platform vuvo_support)
add_library(vuvo_platform_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
target_link_libraries(vuvo_platform_registry PUBLIC vuvo_platform vuvo_support PRIVATE vuvo_platform_nofollow_files)
add_library(vuvo_platform_elevation STATIC ${CMAKE_CURRENT_LIST_DIR}/elevation.cpp)
target_link_libraries(vuvo_platform_elevation PUBLIC vuvo_platform)
add_library(vuvo_platform_console_identity STATIC ${CMAKE_CURRENT_LIST_DIR}/console_identity.cpp)
target_link_libraries(vuvo_platform_console_identity PUBLIC vuvo_platform PRIVATE vuvo_platform_sessions vuvo_platform_accounts)
