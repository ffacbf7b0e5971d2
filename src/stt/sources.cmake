target_sources(varnel_core PRIVATE
  stt/sidecar.cpp
)
