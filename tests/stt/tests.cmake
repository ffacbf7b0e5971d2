find_program(VARNEL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
target_sources(varnel_tests PRIVATE stt/sidecar_test.cpp stt/recording_test.cpp stt/backlog_test.cpp
  stt/transcription_scheduling_test.cpp)
target_compile_definitions(varnel_tests PRIVATE
  VARNEL_PYTHON3="${VARNEL_PYTHON3}"
  VARNEL_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes")

# The whole speech path: espeak-ng speech into a PulseAudio null-sink
# microphone, real capture, pump, engine pipes, database and archive.
add_executable(varnel_speech_e2e_tests stt/speech_e2e_test.cpp)
target_link_libraries(varnel_speech_e2e_tests PRIVATE varnel_core GTest::gmock GTest::gtest_main)
target_compile_definitions(varnel_speech_e2e_tests PRIVATE
  VARNEL_PYTHON3="${VARNEL_PYTHON3}"
  VARNEL_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes")
target_include_directories(varnel_speech_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
varnel_target_flags(varnel_speech_e2e_tests)
add_test(NAME varnel_speech_e2e_tests
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/audio/with-pulse.sh $<TARGET_FILE:varnel_speech_e2e_tests>)
# The microphone opens ALSA's plugins: see tests/audio/tests.cmake.
set_tests_properties(varnel_speech_e2e_tests PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")

# The app killed mid-recording: a child process records until SIGKILL.
add_executable(varnel_record_until_killed stt/record_until_killed.cpp)
target_link_libraries(varnel_record_until_killed PRIVATE varnel_core GTest::gtest)
target_include_directories(varnel_record_until_killed PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
varnel_target_flags(varnel_record_until_killed)
add_dependencies(varnel_tests varnel_record_until_killed)
target_compile_definitions(varnel_tests PRIVATE
  VARNEL_RECORD_CHILD="$<TARGET_FILE:varnel_record_until_killed>")
