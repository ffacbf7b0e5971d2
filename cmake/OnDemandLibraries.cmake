# Libraries that only some features need are opened on first use, not at
# program start (src/util/on_demand_library.hpp): their headers are used as
# usual, but nothing links against them. Each one's run-time name (SONAME)
# comes from the development library found here, so it always matches the
# headers compiled against.
find_package(CURL REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED portaudio-2.0)
pkg_check_modules(LIBARCHIVE REQUIRED libarchive)

# The SONAME of a library: libcurl.so -> libcurl.so.4.8.0 gives libcurl.so.4.
function(varnel_soname out library)
  get_filename_component(real ${library} REALPATH)
  get_filename_component(name ${real} NAME)
  if(NOT name MATCHES "^(lib[^/]+\\.so\\.[0-9]+)")
    message(FATAL_ERROR "cannot tell the run-time name of ${library} (${real})")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

list(GET CURL_LIBRARIES 0 curl_file)
varnel_soname(VARNEL_CURL_SONAME ${curl_file})
find_library(VARNEL_PORTAUDIO_FILE portaudio HINTS ${PORTAUDIO_LIBRARY_DIRS} REQUIRED)
varnel_soname(VARNEL_PORTAUDIO_SONAME ${VARNEL_PORTAUDIO_FILE})
find_library(VARNEL_LIBARCHIVE_FILE archive HINTS ${LIBARCHIVE_LIBRARY_DIRS} REQUIRED)
varnel_soname(VARNEL_LIBARCHIVE_SONAME ${VARNEL_LIBARCHIVE_FILE})
message(STATUS "Opened on first use: ${VARNEL_CURL_SONAME}, ${VARNEL_PORTAUDIO_SONAME}, ${VARNEL_LIBARCHIVE_SONAME}")
