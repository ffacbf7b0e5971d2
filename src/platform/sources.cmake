target_sources(varnel_core PRIVATE
  platform/libsecret_secret_store.cpp
  platform/memory_secret_store.cpp
  crypto/keyring.cpp
)
