# The exit benchmark runs the program against the scripted MPD peer and talks to it as the web remote.
target_sources(bench_exit PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/MpdFakeServer.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/WebTestClient.cpp)
add_dependencies(bench_exit brelvox)
