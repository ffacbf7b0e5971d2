# The speech engine's installer: Python environment, recognition model, self-test.
target_sources(varnel_core PRIVATE
  stt/install/engine_setup.cpp
  stt/install/install_diagnosis.cpp
  stt/install/install_process.cpp
  stt/install/installer.cpp
  stt/install/model_download.cpp
  stt/install/reachability.cpp
  stt/install/self_test.cpp
)
target_link_libraries(varnel_core PRIVATE OpenSSL::Crypto)

# Which French recognition model an installation downloads. The revision pins
# the download; empty means the repository's current revision (logged).
set(VARNEL_MODEL_REPO "bofenghuang/whisper-large-v3-french-distil-dec16" CACHE STRING
    "Hub repository of the speech-recognition model")
set(VARNEL_MODEL_REVISION "" CACHE STRING
    "Revision (commit, tag or branch) of the model to download; empty: the current one")
set(VARNEL_MODEL_SUBFOLDER "ctranslate2" CACHE STRING
    "Folder of the model repository in the format this platform's engine loads (mlx on Apple silicon)")
# A lighter French model offered to machines slower than speech; empty: none.
set(VARNEL_LIGHT_MODEL_REPO "" CACHE STRING
    "Hub repository of a lighter French model offered on slow machines (empty: none)")
set(VARNEL_LIGHT_MODEL_REVISION "" CACHE STRING "Revision of the lighter model; empty: the current one")
set(VARNEL_LIGHT_MODEL_SUBFOLDER "ctranslate2" CACHE STRING
    "Folder of the lighter model's repository the engine loads")
# Only the one file that reads them is rebuilt when they change.
set_source_files_properties(stt/install/engine_setup.cpp PROPERTIES COMPILE_DEFINITIONS
  "VARNEL_MODEL_REPO=\"${VARNEL_MODEL_REPO}\";VARNEL_MODEL_REVISION=\"${VARNEL_MODEL_REVISION}\";VARNEL_MODEL_SUBFOLDER=\"${VARNEL_MODEL_SUBFOLDER}\";VARNEL_LIGHT_MODEL_REPO=\"${VARNEL_LIGHT_MODEL_REPO}\";VARNEL_LIGHT_MODEL_REVISION=\"${VARNEL_LIGHT_MODEL_REVISION}\";VARNEL_LIGHT_MODEL_SUBFOLDER=\"${VARNEL_LIGHT_MODEL_SUBFOLDER}\"")
