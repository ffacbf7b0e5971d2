target_sources(varnel_tests PRIVATE
  app/data_dir_test.cpp
  app/startup_test.cpp
)

# The real program against a throwaway keyring, on a virtual display.
add_test(NAME varnel_program_startup
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/secrets/with-keyring.sh xvfb-run -a
          ${CMAKE_CURRENT_SOURCE_DIR}/app/program_test.sh $<TARGET_FILE:varnel-medical>)
set_tests_properties(varnel_program_startup PROPERTIES TIMEOUT 120)
