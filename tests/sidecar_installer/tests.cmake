target_sources(varnel_tests PRIVATE
  sidecar_installer/installer_test.cpp
  sidecar_installer/install_parts_test.cpp
  sidecar_installer/model_download_test.cpp
  sidecar_installer/reachability_test.cpp)
target_compile_definitions(varnel_tests PRIVATE
  VARNEL_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes"
  VARNEL_ENGINE_SOURCES_DIR="${PROJECT_SOURCE_DIR}/resources/sidecar-src")
# The self-test sentence the build speaks (resources/selftest).
target_compile_definitions(varnel_tests PRIVATE
  VARNEL_SELFTEST_WAV="${VARNEL_SELFTEST_WAV}"
  VARNEL_SELFTEST_TEXT="${VARNEL_SELFTEST_TEXT}")
add_dependencies(varnel_tests varnel_selftest_sample)
