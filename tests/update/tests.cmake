# Signed updates: minisign checks against keys made by the minisign tool,
# packages unpacked and installed for real, and whole updates fetched from
# a local HTTPS server.
pkg_check_modules(TEST_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_sources(varnel_tests PRIVATE
  update/version_manifest_test.cpp
  update/minisign_test.cpp
  update/install_test.cpp
  update/updater_test.cpp
  update/commands_test.cpp
  update/launch_test.cpp
  update/trusted_code_test.cpp
)
target_include_directories(varnel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(varnel_tests PRIVATE PkgConfig::TEST_LIBARCHIVE)
target_compile_definitions(varnel_tests PRIVATE
  VARNEL_VERSION="${PROJECT_VERSION}"
  VARNEL_PROGRAM_PATH="$<TARGET_FILE:varnel-medical>"
  VARNEL_PUBLISH_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/publish-release.sh")
add_dependencies(varnel_tests varnel-medical)
