# The shares benchmark serves the web remote over the recording application and attacks it with the
# hostile clients of the tests.
target_sources(bench_shares PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/FakeApplication.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/FakePlayer.cpp ${PROJECT_SOURCE_DIR}/tests/support/WebTestClient.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/HostileClients.cpp)
