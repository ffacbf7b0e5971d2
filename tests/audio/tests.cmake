target_sources(varnel_tests PRIVATE audio/flusher_test.cpp audio/capture_test.cpp audio/archive_writer_test.cpp)

# The real microphone path against a private PulseAudio null sink.
add_executable(varnel_microphone_tests audio/microphone_test.cpp)
target_link_libraries(varnel_microphone_tests PRIVATE varnel_core GTest::gtest_main)
varnel_target_flags(varnel_microphone_tests)
add_test(NAME varnel_microphone_tests
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/audio/with-pulse.sh $<TARGET_FILE:varnel_microphone_tests>)
# Under the sanitizers, the leaks of ALSA's plugins are only recognised (and
# suppressed, tests/lsan.supp) with the slow unwinder; elsewhere it is unused.
set_tests_properties(varnel_microphone_tests PROPERTIES TIMEOUT 180
  ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
