target_sources(varnel_core PRIVATE
  storage/compte_rendu.cpp
  storage/consultation_state.cpp
  storage/db.cpp
  storage/search_index.cpp
  storage/search_query.cpp
  storage/sqlite.cpp
  storage/repository/audio_files.cpp
  storage/repository/audit_logs.cpp
  storage/repository/compte_rendus.cpp
  storage/repository/consultations.cpp
  storage/repository/letters.cpp
  storage/repository/patient_instructions.cpp
  storage/repository/pending_cr.cpp
  storage/repository/retention.cpp
  storage/repository/rows.cpp
  storage/repository/transcription_progress.cpp
  storage/repository/transcripts.cpp
  storage/repository/writing_profile.cpp
)
# Each migration is recorded with the version that applied it.
set_property(SOURCE storage/db.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "VARNEL_VERSION=\"${PROJECT_VERSION}\"")
