# The desktop shell: GTK 3 window, WebKitGTK 4.1 view, compiled-in front end.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

option(VARNEL_AUTOMATION "Let WebKitWebDriver drive the window (end-to-end test builds only)" OFF)

# Front end: npm build, then every file of ui/dist into one GResource.
set(UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(UI_DIST ${UI_DIR}/dist)
set(UI_GEN ${CMAKE_CURRENT_BINARY_DIR}/ui)
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS
     ${UI_DIR}/src/* ${UI_DIR}/index.html ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
     ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig*.json)
add_custom_command(
  OUTPUT ${UI_GEN}/ui.stamp
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-ui.sh
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_GEN}
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_GEN}/ui.stamp
  DEPENDS ${UI_SOURCES} ${PROJECT_SOURCE_DIR}/scripts/build-ui.sh
  COMMENT "Building the front end (vite)"
  VERBATIM)
add_custom_command(
  OUTPUT ${UI_GEN}/ui_resources.c
  COMMAND ${CMAKE_COMMAND} -DDIST_DIR=${UI_DIST} -DOUT_XML=${UI_GEN}/ui.gresource.xml
          -P ${PROJECT_SOURCE_DIR}/cmake/UiResourceXml.cmake
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${UI_DIST} --generate-source
          --c-name varnel_ui --manual-register
          --target=${UI_GEN}/ui_resources.c ${UI_GEN}/ui.gresource.xml
  DEPENDS ${UI_GEN}/ui.stamp ${PROJECT_SOURCE_DIR}/cmake/UiResourceXml.cmake
  COMMENT "Compiling the front end into a GResource"
  VERBATIM)

add_library(varnel_shell STATIC
  shell/gtk_app_handle.cpp
  shell/printing.cpp
  shell/schemes.cpp
  shell/shell_commands.cpp
  shell/web_security.cpp
  shell/window.cpp
  ${UI_GEN}/ui_resources.c)
set_source_files_properties(${UI_GEN}/ui_resources.c PROPERTIES COMPILE_OPTIONS "-w")
target_link_libraries(varnel_shell PUBLIC varnel_core varnel_menubar PkgConfig::GTK3 PkgConfig::WEBKIT)
target_compile_definitions(varnel_shell PUBLIC VARNEL_VERSION="${PROJECT_VERSION}")
if(VARNEL_AUTOMATION)
  target_compile_definitions(varnel_shell PUBLIC VARNEL_AUTOMATION)
endif()
varnel_target_flags(varnel_shell)
# Our code only: the generated resource source is not ours.
set_source_files_properties(${UI_GEN}/ui_resources.c PROPERTIES COMPILE_FLAGS "-w -Wno-error")

set(VARNEL_APPLICATION_ID "fr.varnel.Medical" CACHE STRING
    "Reverse-DNS application identifier (single-instance name on the session bus)")
add_executable(varnel-medical shell/main.cpp)
target_link_libraries(varnel-medical PRIVATE varnel_shell)
# WebKit, GTK and GLib first among the libraries the program needs: the
# dynamic loader looks every symbol up in that order, and theirs are most of
# the lookups of a start. Named before our objects, they lead the list; our
# own libraries (libsecret, OpenSSL…) follow. A tenth fewer
# instructions at start-up than with ours first.
target_link_options(varnel-medical BEFORE PRIVATE "LINKER:--push-state,--no-as-needed"
                    ${WEBKIT_LINK_LIBRARIES} ${GTK3_LINK_LIBRARIES} "LINKER:--pop-state")
target_compile_definitions(varnel-medical PRIVATE VARNEL_APPLICATION_ID="${VARNEL_APPLICATION_ID}")
varnel_target_flags(varnel-medical)
