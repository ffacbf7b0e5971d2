target_sources(varnel_core PRIVATE
  commands/consultations.cpp
  commands/dispatcher.cpp
  commands/shutdown.cpp
  commands/table.cpp
)
