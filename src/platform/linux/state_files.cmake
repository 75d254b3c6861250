# The desktop program's state files: its per-user data folder and whole-file replacement.
add_library(vuvo_platform_state_files STATIC ${CMAKE_CURRENT_LIST_DIR}/state_files.cpp)
target_link_libraries(vuvo_platform_state_files PUBLIC vuvo_platform vuvo_support)
