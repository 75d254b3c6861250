# Firewall: the object store under the system root, rendered into the nftables table `inet vuvo`.
add_library(vuvo_platform_firewall STATIC
  ${CMAKE_CURRENT_LIST_DIR}/firewall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_nft.cpp
)
target_link_libraries(vuvo_platform_firewall PUBLIC vuvo_platform vuvo_platform_cgroup2 PkgConfig::NFTABLES)
