# Reports: the LLM client against a local HTTP(S) server, the report service
# and commands, the retry worker and the reachability probe.
find_package(OpenSSL REQUIRED)
target_sources(varnel_tests PRIVATE
  support/http_test_server.cpp
  llm/client_test.cpp
  llm/reports_test.cpp
  llm/documents_test.cpp
  llm/network_test.cpp
  llm/queue_test.cpp
  llm/runtime_test.cpp
)
target_link_libraries(varnel_tests PRIVATE OpenSSL::SSL)
