target_sources(varnel_core PRIVATE
  app/app_state.cpp
  app/data_dir.cpp
  app/instance_lock.cpp
  app/leftovers.cpp
  app/network.cpp
  app/recovery.cpp
  app/resource_dir.cpp
  app/retention.cpp
  app/search_indexing.cpp
  app/startup.cpp
)
