# The desktop shell: GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator (vuvo_platform_shell), and the
# single-instance lock and socket, which needs no display (vuvo_platform_single_instance).
add_library(vuvo_platform_single_instance STATIC ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp)
target_link_libraries(vuvo_platform_single_instance PUBLIC vuvo_platform)

pkg_check_modules(VUVO_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libsoup-3.0)
add_library(vuvo_platform_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/gtk_shell.cpp)
target_link_libraries(vuvo_platform_shell PUBLIC vuvo_platform PkgConfig::VUVO_GTK)

# The same shell with WebDriver automation compiled in, for the test build of the desktop program
# only (VUVO_AUTOMATION); the shipped program links vuvo_platform_shell, which has none.
if(VUVO_AUTOMATION)
  add_library(vuvo_platform_shell_automation STATIC ${CMAKE_CURRENT_LIST_DIR}/gtk_shell.cpp)
  target_link_libraries(vuvo_platform_shell_automation PUBLIC vuvo_platform PkgConfig::VUVO_GTK)
  target_compile_definitions(vuvo_platform_shell_automation PUBLIC VUVO_AUTOMATION=1)
endif()
