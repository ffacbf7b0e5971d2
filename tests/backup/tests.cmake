target_sources(varnel_tests PRIVATE backup/backup_test.cpp backup/backup_commands_test.cpp
                                    backup/recovery_test.cpp)
