# The French sentence the engine's self-test transcribes after an
# installation: spoken by espeak-ng's French voice at build time, so that no
# recording of a real voice ships, and kept beside the text it says.
find_program(ESPEAK_NG espeak-ng REQUIRED)
set(VARNEL_SELFTEST_TEXT ${CMAKE_CURRENT_LIST_DIR}/selftest-fr.txt)
set(VARNEL_SELFTEST_WAV ${PROJECT_BINARY_DIR}/resources/selftest/selftest-fr.wav)
add_custom_command(
  OUTPUT ${VARNEL_SELFTEST_WAV}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/resources/selftest
  COMMAND ${ESPEAK_NG} -v fr -s 150 -f ${VARNEL_SELFTEST_TEXT} -w ${VARNEL_SELFTEST_WAV}
  DEPENDS ${VARNEL_SELFTEST_TEXT}
  COMMENT "Speaking the engine's self-test sentence"
  VERBATIM)
add_custom_target(varnel_selftest_sample ALL DEPENDS ${VARNEL_SELFTEST_WAV})
set(VARNEL_SELFTEST_FILES ${VARNEL_SELFTEST_WAV} ${VARNEL_SELFTEST_TEXT})
