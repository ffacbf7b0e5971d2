target_sources(varnel_tests PRIVATE commands/dispatcher_test.cpp)
