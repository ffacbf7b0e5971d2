find_program(VARNEL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
target_sources(varnel_tests PRIVATE stt/sidecar_test.cpp stt/recording_test.cpp)
target_compile_definitions(varnel_tests PRIVATE
  VARNEL_PYTHON3="${VARNEL_PYTHON3}"
  VARNEL_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes")
