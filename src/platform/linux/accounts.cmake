add_library(vuvo_platform_accounts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/accounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trusted_file.cpp
)
target_link_libraries(vuvo_platform_accounts PUBLIC vuvo_platform)
