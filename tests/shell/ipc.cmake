if(TARGET varnel_shell)
  # The ipc scheme in a real WebKit view under a virtual display.
  add_executable(varnel_ipc_tests shell/ipc_test.cpp)
  target_link_libraries(varnel_ipc_tests PRIVATE varnel_shell GTest::gtest)
  target_include_directories(varnel_ipc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  varnel_target_flags(varnel_ipc_tests)
  add_test(NAME varnel_ipc_scheme
    COMMAND xvfb-run -a dbus-run-session -- $<TARGET_FILE:varnel_ipc_tests>)
  set_tests_properties(varnel_ipc_scheme PROPERTIES TIMEOUT 120)

  # Printing to real PDF files, read back with poppler's tools.
  add_executable(varnel_printing_tests shell/printing_test.cpp)
  pkg_check_modules(GTK3_UNIX_PRINT REQUIRED IMPORTED_TARGET gtk+-unix-print-3.0)
  target_link_libraries(varnel_printing_tests PRIVATE varnel_shell PkgConfig::GTK3_UNIX_PRINT
                        GTest::gmock GTest::gtest)
  target_include_directories(varnel_printing_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  varnel_target_flags(varnel_printing_tests)
  add_test(NAME varnel_printing COMMAND xvfb-run -a $<TARGET_FILE:varnel_printing_tests>)
  set_tests_properties(varnel_printing PROPERTIES TIMEOUT 120)

  # The real program through WebKitWebDriver (needs a build with VARNEL_AUTOMATION);
  # run.sh gives each test file its own keyring, microphone and home folder.
  if(VARNEL_AUTOMATION)
    add_test(NAME varnel_end_to_end
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh $<TARGET_FILE:varnel-medical>
              $<TARGET_FILE:varnel-cli> ${CMAKE_BINARY_DIR}/e2e)
    set_tests_properties(varnel_end_to_end PROPERTIES TIMEOUT 300)
  endif()
endif()

# The front end's own unit tests (vitest), after the build installed its packages.
if(TARGET varnel_shell)
  add_test(NAME varnel_ui_tests COMMAND npm test WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(varnel_ui_tests PROPERTIES TIMEOUT 300)
endif()
