target_sources(varnel_core PRIVATE storage/backup.cpp)
