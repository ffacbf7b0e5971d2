target_sources(varnel_core PRIVATE llm/schema.cpp llm/prompt.cpp)
