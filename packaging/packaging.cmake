# Installation and packages: `cmake --install`, and through CPack a .deb and a
# relocatable .tar.gz of the same tree:
#
#   bin/varnel-medical, bin/varnel-cli
#   share/varnel-medical/sidecar-src/…     the speech engine's sources
#   share/varnel-medical/selftest/…        the engine's self-test sentence (WAV + text)
#   share/varnel-medical/legal/…           the patient poster and the practice's
#                                          data-protection documents (HTML, A4)
#   share/varnel-medical/uv                only with VARNEL_BUNDLED_UV
#   share/applications/<app id>.desktop
#   share/icons/hicolor/…/apps/<app id>.{svg,png}
#   share/metainfo/<app id>.metainfo.xml
#
# Every path is relative: the program finds its resources in
# ../share/varnel-medical from its own location (src/app/resource_dir.hpp), so
# the tree runs from /usr, from any install prefix, or from an archive
# unpacked by the updater.
#
# Permissions: a program from a .deb has none to declare. It opens the audio
# input like any desktop program (PulseAudio or PipeWire), and the first-run
# guide checks that the default input opens; the speech engine loads its own
# native libraries and generates code without any signing rule to relax; the
# LLM requests need no network grant. (A Flatpak would need the PulseAudio
# socket and network access; we ship none.)
include(GNUInstallDirs)

set(VARNEL_BUNDLED_UV "" CACHE FILEPATH
    "A uv executable shipped beside the program (empty: none, the speech engine is then installed with the system Python)")
set(VARNEL_PACKAGE_CONTACT "Varnel Médical <contact@varnel.fr>" CACHE STRING
    "Maintainer named in the packages")
set(VARNEL_DESCRIPTION "Varnel Médical — assistant de transcription pour cabinet de médecine générale")
if(VARNEL_BUNDLED_UV AND NOT EXISTS "${VARNEL_BUNDLED_UV}")
  message(FATAL_ERROR "VARNEL_BUNDLED_UV: ${VARNEL_BUNDLED_UV} does not exist")
endif()

set(VARNEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VARNEL_PACKAGING_GEN ${PROJECT_BINARY_DIR}/packaging)
set(VARNEL_RESOURCE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/varnel-medical)

# The files the installer copies (src/stt/install/installer.hpp), and nothing
# else: no caches, no editor leftovers.
set(VARNEL_ENGINE_SOURCE_NAMES main.py vad.py whisper_runner.py requirements.txt pyproject.toml)
list(TRANSFORM VARNEL_ENGINE_SOURCE_NAMES PREPEND ${PROJECT_SOURCE_DIR}/resources/sidecar-src/
     OUTPUT_VARIABLE VARNEL_ENGINE_SOURCES)

# The engine's self-test sample (resources/selftest).
include(${PROJECT_SOURCE_DIR}/resources/selftest/selftest.cmake)

# The documents of the practice (src/commands/documents.hpp).
set(VARNEL_LEGAL_NAMES affichette-patient.html registre-traitement.html aipd.html)
list(TRANSFORM VARNEL_LEGAL_NAMES PREPEND ${PROJECT_SOURCE_DIR}/resources/legal/
     OUTPUT_VARIABLE VARNEL_LEGAL_FILES)

# --- The build tree: resources staged beside the program --------------------
# The build's varnel-medical looks for <its folder>/resources, a copy made
# here, so the program never carries a path into the source tree.
set(staged_resources $<TARGET_FILE_DIR:varnel-medical>/resources)
if(VARNEL_BUNDLED_UV)
  set(stage_uv ${CMAKE_COMMAND} -E copy ${VARNEL_BUNDLED_UV} ${staged_resources}/uv)
else()
  set(stage_uv ${CMAKE_COMMAND} -E rm -f ${staged_resources}/uv)
endif()
add_custom_command(
  OUTPUT ${VARNEL_PACKAGING_GEN}/resources.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${staged_resources}/sidecar-src
  COMMAND ${CMAKE_COMMAND} -E make_directory ${staged_resources}/sidecar-src
  COMMAND ${CMAKE_COMMAND} -E copy ${VARNEL_ENGINE_SOURCES} ${staged_resources}/sidecar-src
  COMMAND ${stage_uv}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${staged_resources}/selftest
  COMMAND ${CMAKE_COMMAND} -E copy ${VARNEL_SELFTEST_FILES} ${staged_resources}/selftest
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${staged_resources}/legal
  COMMAND ${CMAKE_COMMAND} -E make_directory ${staged_resources}/legal
  COMMAND ${CMAKE_COMMAND} -E copy ${VARNEL_LEGAL_FILES} ${staged_resources}/legal
  COMMAND ${CMAKE_COMMAND} -E touch ${VARNEL_PACKAGING_GEN}/resources.stamp
  DEPENDS ${VARNEL_ENGINE_SOURCES} ${VARNEL_BUNDLED_UV} ${VARNEL_SELFTEST_FILES} ${VARNEL_LEGAL_FILES}
  COMMENT "Staging the resources beside the program"
  VERBATIM)
add_custom_target(varnel_resources ALL DEPENDS ${VARNEL_PACKAGING_GEN}/resources.stamp)
add_dependencies(varnel-medical varnel_resources)

# --- Desktop integration -----------------------------------------------------
# GTK 3 names the X11 window class after the program name set in main.cpp,
# first letter upper-cased; under Wayland the application id is used, which
# is also the desktop file's name.
set(VARNEL_WM_CLASS "Varnel-medical")
configure_file(${VARNEL_PACKAGING_DIR}/varnel-medical.desktop.in
               ${VARNEL_PACKAGING_GEN}/${VARNEL_APPLICATION_ID}.desktop @ONLY)
file(READ ${VARNEL_PACKAGING_DIR}/varnel-medical.metainfo.xml.in metainfo_template)
if(NOT metainfo_template MATCHES "<release version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "packaging/varnel-medical.metainfo.xml.in has no release ${PROJECT_VERSION}: add it")
endif()
configure_file(${VARNEL_PACKAGING_DIR}/varnel-medical.metainfo.xml.in
               ${VARNEL_PACKAGING_GEN}/${VARNEL_APPLICATION_ID}.metainfo.xml @ONLY)

# The icon: drawn once as SVG, rendered to the bitmap sizes at build time.
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert not found (Debian package librsvg2-bin; scripts/install-deps.sh installs it)")
endif()
set(VARNEL_ICON_SVG ${VARNEL_PACKAGING_DIR}/varnel-medical.svg)
set(VARNEL_ICON_SIZES 48 128 256)
set(icon_pngs "")
foreach(size IN LISTS VARNEL_ICON_SIZES)
  set(png ${VARNEL_PACKAGING_GEN}/icons/${size}/${VARNEL_APPLICATION_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNEL_PACKAGING_GEN}/icons/${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${VARNEL_ICON_SVG}
    DEPENDS ${VARNEL_ICON_SVG}
    COMMENT "Rendering the ${size}px application icon"
    VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(varnel_icons ALL DEPENDS ${icon_pngs})

# --- What `cmake --install` puts in place ------------------------------------
install(TARGETS varnel-medical varnel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VARNEL_ENGINE_SOURCES} DESTINATION ${VARNEL_RESOURCE_INSTALL_DIR}/sidecar-src)
install(FILES ${VARNEL_SELFTEST_FILES} DESTINATION ${VARNEL_RESOURCE_INSTALL_DIR}/selftest)
install(FILES ${VARNEL_LEGAL_FILES} DESTINATION ${VARNEL_RESOURCE_INSTALL_DIR}/legal)
if(VARNEL_BUNDLED_UV)
  install(PROGRAMS ${VARNEL_BUNDLED_UV} DESTINATION ${VARNEL_RESOURCE_INSTALL_DIR} RENAME uv)
endif()
# The tray icons are compiled into the program: nothing of resources/icons ships.
install(FILES ${VARNEL_PACKAGING_GEN}/${VARNEL_APPLICATION_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VARNEL_PACKAGING_GEN}/${VARNEL_APPLICATION_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${VARNEL_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${VARNEL_APPLICATION_ID}.svg)

# --- Packages ----------------------------------------------------------------
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME varnel-medical)
set(CPACK_PACKAGE_VENDOR "Varnel Médical")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VARNEL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${VARNEL_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION [[
Avec le consentement du patient, l'application enregistre la consultation
au micro, la transcrit sur la machine du médecin et garde tout dans une base
de données chiffrée. Un modèle de langage hébergé rédige, à partir de la
seule transcription, un compte-rendu structuré en cinq sections, que le
médecin relit, finalise et copie dans le logiciel du cabinet.]])
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Packages carry no debugging symbols, whatever the build type.
set(CPACK_STRIP_FILES ON)
# The archive holds bin/ and share/ at its top: the updater unpacks it into a
# folder of its own and runs bin/varnel-medical from there.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VARNEL_ARCHIVE_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VARNEL_ARCHIVE_ARCH aarch64)
else()
  set(VARNEL_ARCHIVE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
# Read by CPack for each generator. CMake 3.25 ignores CPACK_ARCHIVE_FILE_NAME
# without components: the archive's name is set here instead.
set(VARNEL_ARCHIVE_NAME varnel-medical_${PROJECT_VERSION}_linux-${VARNEL_ARCHIVE_ARCH})
file(CONFIGURE OUTPUT ${VARNEL_PACKAGING_GEN}/cpack_options.cmake @ONLY CONTENT [[
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGE_FILE_NAME "@VARNEL_ARCHIVE_NAME@")
endif()
set(varnel_automation "@VARNEL_AUTOMATION@")
if(varnel_automation)
  message(WARNING "this build has VARNEL_AUTOMATION on: its packages are for tests only")
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${VARNEL_PACKAGING_GEN}/cpack_options.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries (GTK, WebKitGTK, libsecret, OpenSSL…) from the binaries
# themselves; SQLCipher is linked in statically. Those opened on first use
# (cmake/OnDemandLibraries.cmake) are not seen there: they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libportaudio2, libarchive13")
if(NOT VARNEL_BUNDLED_UV)
  # Without uv the installer builds the engine's venv with the system Python.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", python3 (>= 3.11), python3-venv")
endif()
# The keys live in the session's Secret Service: without one the program
# refuses to start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")

include(CPack)
