# Keyring functions over the in-memory store.
target_sources(varnel_tests PRIVATE secrets/keyring_test.cpp)

# The libsecret store against a real gnome-keyring in a private D-Bus session.
add_executable(varnel_secret_service_tests secrets/secret_service_test.cpp)
target_link_libraries(varnel_secret_service_tests PRIVATE
  varnel_core GTest::gtest_main PkgConfig::LIBSECRET)
varnel_target_flags(varnel_secret_service_tests)

add_test(NAME varnel_secret_service_tests
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/secrets/with-keyring.sh
          $<TARGET_FILE:varnel_secret_service_tests> --gtest_filter=-NoSecretService.*)
# An unlock prompt that waits for a user must not hang the suite.
set_tests_properties(varnel_secret_service_tests PROPERTIES TIMEOUT 120)

# No Secret Service on the bus: a bus address that leads nowhere, no wrapper.
add_test(NAME varnel_secret_service_unavailable
  COMMAND varnel_secret_service_tests --gtest_filter=NoSecretService.*)
set_tests_properties(varnel_secret_service_unavailable PROPERTIES
  TIMEOUT 60
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus;VARNEL_TEST_NO_SECRET_SERVICE=1")
