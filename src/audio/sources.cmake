target_sources(varnel_core PRIVATE
  audio/archive_writer.cpp
  audio/capture.cpp
  audio/flusher.cpp
  audio/microphone_check.cpp
  audio/recorder.cpp
  platform/audio_host.cpp
  platform/portaudio_audio_host.cpp
  platform/portaudio_on_demand.cpp
)
target_include_directories(varnel_core SYSTEM PRIVATE ${PORTAUDIO_INCLUDE_DIRS})
