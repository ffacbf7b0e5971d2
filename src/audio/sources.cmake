pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
target_sources(varnel_core PRIVATE
  audio/archive_writer.cpp
  audio/capture.cpp
  audio/flusher.cpp
  audio/microphone_check.cpp
  audio/recorder.cpp
  platform/audio_host.cpp
  platform/portaudio_audio_host.cpp
)
target_link_libraries(varnel_core PRIVATE PkgConfig::PORTAUDIO)
