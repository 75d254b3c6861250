# The WireGuard driver library stand-in: wireguard-go per adapter, in a job, driven through its control
# socket. The build ships the program beside the service (<build>/bin/wireguard-go) and pins exactly
# that file: the digest is taken from the copy at build time, so a changed program is a rebuilt pin.
find_program(VUVO_WIREGUARD_GO wireguard-go PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(VUVO_WIREGUARD_GO_SHIPPED ${PROJECT_BINARY_DIR}/bin/wireguard-go)
set(VUVO_WIREGUARD_PIN_HEADER ${PROJECT_BINARY_DIR}/generated/platform/wireguard_go_pin.h)
add_custom_command(
  OUTPUT ${VUVO_WIREGUARD_GO_SHIPPED} ${VUVO_WIREGUARD_PIN_HEADER}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${VUVO_WIREGUARD_GO} -DSHIPPED=${VUVO_WIREGUARD_GO_SHIPPED}
          -DHEADER=${VUVO_WIREGUARD_PIN_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/wireguard_pin.cmake.in
  DEPENDS ${VUVO_WIREGUARD_GO} ${CMAKE_CURRENT_LIST_DIR}/wireguard_pin.cmake.in
  COMMENT "Shipping wireguard-go and pinning its digest")
add_custom_target(vuvo_wireguard_go_pin DEPENDS ${VUVO_WIREGUARD_GO_SHIPPED} ${VUVO_WIREGUARD_PIN_HEADER})

add_library(vuvo_platform_wireguard_driver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wireguard_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wireguard_uapi.cpp
  ${VUVO_WIREGUARD_PIN_HEADER}
)
add_dependencies(vuvo_platform_wireguard_driver vuvo_wireguard_go_pin)
target_include_directories(vuvo_platform_wireguard_driver PUBLIC ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(vuvo_platform_wireguard_driver
  PUBLIC vuvo_platform vuvo_support vuvo_platform_process vuvo_platform_ip_helper vuvo_platform_accounts
  PRIVATE PkgConfig::MNL)
