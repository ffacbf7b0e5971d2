# The tray indicator: a StatusNotifierItem on the session bus, with its two
# icons compiled in. GIO only; no GTK.
if(NOT TARGET PkgConfig::GIO)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0)
endif()

set(VARNEL_TRAY_ICON_DIR ${PROJECT_SOURCE_DIR}/resources/icons)
set(VARNEL_TRAY_ICONS
  ${VARNEL_TRAY_ICON_DIR}/tray-idle.png
  ${VARNEL_TRAY_ICON_DIR}/tray-recording.png)
# "|"-separated for the script: a ";" does not survive a custom command.
string(JOIN "|" VARNEL_TRAY_ICON_INPUTS ${VARNEL_TRAY_ICONS})
set(VARNEL_TRAY_ICON_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/shell/tray_icons.cpp)

add_custom_command(
  OUTPUT ${VARNEL_TRAY_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND}
          -DOUTPUT=${VARNEL_TRAY_ICON_SOURCE}
          -DNAMESPACE=varnel::shell::menubar::icons
          "-DNAMES=tray_idle_png|tray_recording_png"
          "-DINPUTS=${VARNEL_TRAY_ICON_INPUTS}"
          -P ${VARNEL_TRAY_ICON_DIR}/embed_icons.cmake
  DEPENDS ${VARNEL_TRAY_ICONS} ${VARNEL_TRAY_ICON_DIR}/embed_icons.cmake
  COMMENT "Embedding the tray icons"
  VERBATIM)

add_library(varnel_menubar STATIC
  ${CMAKE_CURRENT_LIST_DIR}/menubar.cpp
  ${VARNEL_TRAY_ICON_SOURCE})
target_link_libraries(varnel_menubar PUBLIC varnel_core PkgConfig::GIO)
varnel_target_flags(varnel_menubar)
