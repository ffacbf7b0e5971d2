target_sources(varnel_tests PRIVATE unit/llm/schema_test.cpp unit/llm/prompt_test.cpp)
