# Processes and jobs: programs executed from the descriptor they were hashed through; jobs as cgroup
# v2 groups (cgroup.kill) or anchored process groups.
add_library(vuvo_platform_process STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_lines.cpp
)
target_link_libraries(vuvo_platform_process PUBLIC vuvo_platform vuvo_platform_cgroup2 vuvo_support)
