target_sources(varnel_core PRIVATE
  stt/pump.cpp
  stt/sidecar.cpp
)
