find_package(CURL REQUIRED)

# The OpenAI-compatible base of OVHcloud AI Endpoints used when
# OVH_AI_BASE_URL is not set; the reachability probe targets its host then.
set(VARNEL_DEFAULT_OVH_BASE_URL "https://oai.endpoints.kepler.ai.cloud.ovh.net/v1"
    CACHE STRING "Default OVHcloud AI Endpoints base URL")

target_sources(varnel_core PRIVATE llm/schema.cpp llm/prompt.cpp llm/client.cpp
               llm/service.cpp llm/queue.cpp)
target_link_libraries(varnel_core PRIVATE CURL::libcurl)
set_property(SOURCE llm/client.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "VARNEL_DEFAULT_OVH_BASE_URL=\"${VARNEL_DEFAULT_OVH_BASE_URL}\"")
