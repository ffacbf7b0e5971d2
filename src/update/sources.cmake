# Signed software updates: Ed25519 (minisign) through libsodium, packages
# unpacked with libarchive, fetched with libcurl (both opened on first use).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Set by whoever builds and signs the program; both empty: no updates.
set(VARNEL_UPDATE_SERVER "" CACHE STRING
    "HTTPS base URL of the update server (the manifest is <server>/api/updater/latest.json)")
set(VARNEL_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Base64 of the minisign .pub file that signs the update packages")
if(VARNEL_UPDATE_SERVER AND NOT VARNEL_UPDATE_SERVER MATCHES "^https://[^/]")
  message(FATAL_ERROR "VARNEL_UPDATE_SERVER must be an https:// address")
endif()
if(VARNEL_UPDATE_PUBLIC_KEY AND NOT VARNEL_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "VARNEL_UPDATE_PUBLIC_KEY must be the Base64 text of a minisign .pub file")
endif()

target_sources(varnel_core PRIVATE
  update/archive.cpp
  update/download.cpp
  update/health_check.cpp
  update/install.cpp
  update/libarchive_on_demand.cpp
  update/manifest.cpp
  update/minisign.cpp
  update/updater.cpp
  update/version.cpp
)
target_link_libraries(varnel_core PRIVATE PkgConfig::SODIUM)
target_include_directories(varnel_core SYSTEM PRIVATE ${LIBARCHIVE_INCLUDE_DIRS})
set_property(SOURCE update/updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "VARNEL_UPDATE_SERVER=\"${VARNEL_UPDATE_SERVER}\""
             "VARNEL_UPDATE_PUBLIC_KEY=\"${VARNEL_UPDATE_PUBLIC_KEY}\""
             "VARNEL_VERSION=\"${PROJECT_VERSION}\"")
