# DNS client settings: a per-interface store under the system root that the resolver configuration
# follows.
add_library(vuvo_platform_dns_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/dns_settings.cpp)
target_link_libraries(vuvo_platform_dns_settings PUBLIC vuvo_platform vuvo_platform_firewall vuvo_platform_ip_helper)
