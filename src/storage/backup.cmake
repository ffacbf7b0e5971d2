# Backups: export, import, and the recovery passphrase (Argon2id and BLAKE2b
# through libsodium).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(varnel_core PRIVATE storage/backup.cpp storage/backup_passphrase.cpp storage/backup_words.cpp)
target_link_libraries(varnel_core PRIVATE PkgConfig::SODIUM)
