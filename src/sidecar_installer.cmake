target_sources(varnel_core PRIVATE sidecar_installer.cpp)
