# The cgroup v2 mount lookup that the firewall's program identities and the process facility's job
# groups share.
add_library(vuvo_platform_cgroup2 STATIC ${CMAKE_CURRENT_LIST_DIR}/cgroup2.cpp)
target_link_libraries(vuvo_platform_cgroup2 PUBLIC vuvo_platform)
