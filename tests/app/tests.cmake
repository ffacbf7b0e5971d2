target_sources(varnel_tests PRIVATE
  app/data_dir_test.cpp
  app/resource_dir_test.cpp
  app/startup_test.cpp
  app/retention_test.cpp
  app/leftovers_test.cpp
)

# The real program against a throwaway keyring, on a virtual display. The
# display must not reset when the last window closes: the test starts the
# program several times, and a launch during a reset could not connect.
add_test(NAME varnel_program_startup
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/secrets/with-keyring.sh
          xvfb-run -a -s "-screen 0 1280x800x24 -noreset"
          ${CMAKE_CURRENT_SOURCE_DIR}/app/program_test.sh $<TARGET_FILE:varnel-medical>)
set_tests_properties(varnel_program_startup PROPERTIES TIMEOUT 120)

# varnel-cli as a child process, against a throwaway keyring.
add_executable(varnel_cli_tests app/cli_test.cpp)
target_link_libraries(varnel_cli_tests PRIVATE varnel_core GTest::gmock GTest::gtest_main)
target_include_directories(varnel_cli_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(varnel_cli_tests PRIVATE VARNEL_CLI_PATH="$<TARGET_FILE:varnel-cli>")
add_dependencies(varnel_cli_tests varnel-cli)
varnel_target_flags(varnel_cli_tests)
add_test(NAME varnel_cli_tests
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/secrets/with-keyring.sh $<TARGET_FILE:varnel_cli_tests>)
set_tests_properties(varnel_cli_tests PROPERTIES TIMEOUT 120)
