target_sources(varnel_tests PRIVATE commands/dispatcher_test.cpp commands/shutdown_test.cpp commands/microphone_test.cpp
  commands/printable_test.cpp)
