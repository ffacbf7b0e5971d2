target_sources(varnel_core PRIVATE
  audio/flusher.cpp
)
