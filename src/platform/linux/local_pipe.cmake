# The socket file carries the pipe's access list as a POSIX ACL (libacl).
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
add_library(vuvo_platform_local_pipe STATIC ${CMAKE_CURRENT_LIST_DIR}/local_pipe.cpp)
target_link_libraries(vuvo_platform_local_pipe PUBLIC vuvo_platform vuvo_platform_accounts PRIVATE PkgConfig::LIBACL)
