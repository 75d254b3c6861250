# The administrative scripts' steps (stop processes by program, adapters by name, folder access list).
add_library(vuvo_platform_script_standins STATIC ${CMAKE_CURRENT_LIST_DIR}/script_standins.cpp)
target_link_libraries(vuvo_platform_script_standins PUBLIC vuvo_platform_process vuvo_platform_tap)
