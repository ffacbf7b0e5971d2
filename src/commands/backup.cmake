target_sources(varnel_core PRIVATE commands/backup.cpp)
