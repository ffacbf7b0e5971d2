# Backups: export, import, and the recovery passphrase (Argon2id and BLAKE2b
# through libsodium, its strength estimated by zxcvbn-c, which Debian ships
# without a pkg-config file).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_path(ZXCVBN_INCLUDE_DIR zxcvbn.h REQUIRED)
find_library(ZXCVBN_LIBRARY zxcvbn REQUIRED)
target_sources(varnel_core PRIVATE storage/backup/backup.cpp storage/backup/passphrase.cpp storage/backup/words.cpp)
target_include_directories(varnel_core SYSTEM PRIVATE ${ZXCVBN_INCLUDE_DIR})
target_link_libraries(varnel_core PRIVATE PkgConfig::SODIUM ${ZXCVBN_LIBRARY})
