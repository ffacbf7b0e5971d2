# The OpenAI-compatible base of OVHcloud AI Endpoints used when
# OVH_AI_BASE_URL is not set; the reachability probe targets its host then.
set(VARNEL_DEFAULT_OVH_BASE_URL "https://oai.endpoints.kepler.ai.cloud.ovh.net/v1"
    CACHE STRING "Default OVHcloud AI Endpoints base URL")

# The French prompts of letters, instructions and preferences, written as
# text files and compiled in: the program never reads them at run time.
set(VARNEL_PROMPT_DIR ${CMAKE_CURRENT_LIST_DIR}/prompts)
set(VARNEL_PROMPT_NAMES
  courrier_system courrier_user consignes_system consignes_user preferences
  destinataire_absent)
set(VARNEL_PROMPT_FILES "")
foreach(name IN LISTS VARNEL_PROMPT_NAMES)
  list(APPEND VARNEL_PROMPT_FILES ${VARNEL_PROMPT_DIR}/${name}.txt)
endforeach()
# "|"-separated for the script: a ";" does not survive a custom command.
string(JOIN "|" VARNEL_PROMPT_NAME_LIST ${VARNEL_PROMPT_NAMES})
string(JOIN "|" VARNEL_PROMPT_INPUTS ${VARNEL_PROMPT_FILES})
set(VARNEL_PROMPT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/llm/prompt_files.cpp)
add_custom_command(
  OUTPUT ${VARNEL_PROMPT_SOURCE}
  COMMAND ${CMAKE_COMMAND}
          -DOUTPUT=${VARNEL_PROMPT_SOURCE}
          -DNAMESPACE=varnel::llm::prompt::files
          "-DNAMES=${VARNEL_PROMPT_NAME_LIST}"
          "-DINPUTS=${VARNEL_PROMPT_INPUTS}"
          -P ${PROJECT_SOURCE_DIR}/resources/icons/embed_icons.cmake
  DEPENDS ${VARNEL_PROMPT_FILES} ${PROJECT_SOURCE_DIR}/resources/icons/embed_icons.cmake
  COMMENT "Embedding the prompts"
  VERBATIM)

target_sources(varnel_core PRIVATE llm/schema.cpp llm/prompt.cpp llm/client.cpp
               llm/service.cpp llm/queue.cpp llm/documents.cpp ${VARNEL_PROMPT_SOURCE})
set_property(SOURCE llm/client.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "VARNEL_DEFAULT_OVH_BASE_URL=\"${VARNEL_DEFAULT_OVH_BASE_URL}\"")
