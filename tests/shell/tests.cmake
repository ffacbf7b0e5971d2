# The tray indicator against a real D-Bus daemon, with a fake tray host
# (StatusNotifierWatcher) played by the test itself. Skipped while src/ does
# not define the tray library.
if(NOT TARGET varnel_menubar)
  return()
endif()

add_executable(varnel_menubar_tests shell/menubar_test.cpp)
target_link_libraries(varnel_menubar_tests PRIVATE varnel_menubar GTest::gmock GTest::gtest_main)
varnel_target_flags(varnel_menubar_tests)

find_program(DBUS_RUN_SESSION dbus-run-session REQUIRED)
add_test(NAME varnel_menubar_tests
  COMMAND ${DBUS_RUN_SESSION} -- $<TARGET_FILE:varnel_menubar_tests>
          --gtest_filter=-NoSessionBus.*)
set_tests_properties(varnel_menubar_tests PROPERTIES TIMEOUT 60)

# No session bus at all: an address that leads nowhere, no daemon.
add_test(NAME varnel_menubar_no_session_bus
  COMMAND varnel_menubar_tests --gtest_filter=NoSessionBus.*)
set_tests_properties(varnel_menubar_no_session_bus PROPERTIES
  TIMEOUT 60
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus;VARNEL_TEST_NO_SESSION_BUS=1")
