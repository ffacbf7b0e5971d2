target_sources(varnel_core PRIVATE
  commands/recording.cpp
  commands/speech_runtime.cpp
)
