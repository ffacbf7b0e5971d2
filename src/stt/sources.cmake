target_sources(varnel_core PRIVATE
  stt/backlog.cpp
  stt/feeder.cpp
  stt/scheduler.cpp
  stt/sidecar.cpp
  stt/transcriptions.cpp
)
