target_sources(varnel_tests PRIVATE audio/flusher_test.cpp)
