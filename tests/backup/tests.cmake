target_sources(varnel_tests PRIVATE backup/backup_test.cpp backup/backup_commands_test.cpp
                                    backup/recovery_test.cpp backup/documents_test.cpp
                                    backup/letters_backup_test.cpp)
set_source_files_properties(backup/documents_test.cpp PROPERTIES
  COMPILE_DEFINITIONS VARNEL_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/resources")
