# IP Helper: interfaces, routes, addresses and metrics on rtnetlink (libmnl); the DNS server list
# from the system root's resolver configuration.
add_library(vuvo_platform_ip_helper STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ip_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtnetlink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolv_conf.cpp
)
target_link_libraries(vuvo_platform_ip_helper PUBLIC vuvo_platform vuvo_platform_firewall PRIVATE PkgConfig::MNL)
