# Backups, and the documents of the practice's data-protection file.
target_sources(varnel_core PRIVATE commands/backup.cpp commands/documents.cpp)
