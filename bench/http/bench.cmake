# The HTTP benchmark reads the server's answer once over a plain socket of the test support.
target_sources(bench_http PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/WebTestClient.cpp)
