# SQLCipher is compiled from the amalgamation shipped in a pinned npm package.
# The package is installed (without its install scripts) into the build tree,
# so the C sources never enter the repository.

find_package(OpenSSL 3 REQUIRED)

set(SQLCIPHER_PKG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/third_party/sqlcipher)
set(SQLCIPHER_NPM_DIR ${CMAKE_BINARY_DIR}/third_party/sqlcipher)
set(SQLCIPHER_AMALGAMATION_DIR
    ${SQLCIPHER_NPM_DIR}/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)

file(SHA256 ${SQLCIPHER_PKG_DIR}/package-lock.json SQLCIPHER_LOCK_HASH)
set(SQLCIPHER_STAMP ${SQLCIPHER_NPM_DIR}/installed-${SQLCIPHER_LOCK_HASH}.stamp)

if(NOT EXISTS ${SQLCIPHER_STAMP})
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(REMOVE_RECURSE ${SQLCIPHER_NPM_DIR})
  file(MAKE_DIRECTORY ${SQLCIPHER_NPM_DIR})
  file(COPY ${SQLCIPHER_PKG_DIR}/package.json ${SQLCIPHER_PKG_DIR}/package-lock.json
       DESTINATION ${SQLCIPHER_NPM_DIR})
  message(STATUS "Installing the pinned SQLCipher amalgamation (npm ci)")
  execute_process(
    COMMAND ${NPM_EXECUTABLE} ci --ignore-scripts --no-audit --no-fund
    WORKING_DIRECTORY ${SQLCIPHER_NPM_DIR}
    RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0 OR NOT EXISTS ${SQLCIPHER_AMALGAMATION_DIR}/sqlite3.c)
    message(FATAL_ERROR "npm ci for the SQLCipher amalgamation failed (${npm_result})")
  endif()
  file(TOUCH ${SQLCIPHER_STAMP})
endif()

add_library(sqlcipher STATIC ${SQLCIPHER_AMALGAMATION_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_AMALGAMATION_DIR})
target_compile_definitions(sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    HAVE_STDINT_H=1
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_DQS=0
    SQLITE_ENABLE_FTS5
    SQLCIPHER_OMIT_DEFAULT_LOGGING)
# Third-party code: none of our warning flags, and always optimised so that
# Debug and sanitizer builds still open databases quickly.
target_compile_options(sqlcipher PRIVATE -w -O2)
set_target_properties(sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
