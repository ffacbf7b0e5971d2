target_sources(varnel_core PRIVATE
  commands/consultations.cpp
  commands/dispatcher.cpp
  commands/letters.cpp
  commands/microphone.cpp
  commands/printable.cpp
  commands/shutdown.cpp
  commands/reports.cpp
  commands/runtime.cpp
  commands/speech_runtime.cpp
  commands/table.cpp
)
