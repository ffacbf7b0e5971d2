target_sources(varnel_tests PRIVATE
  storage/db_test.cpp
  storage/documents_test.cpp
  storage/repositories_test.cpp
  storage/search_test.cpp
)
target_include_directories(varnel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
