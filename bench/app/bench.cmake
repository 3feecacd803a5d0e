# The application benchmark starts the program against a real mpd (the test fixture) and drives the
# window with the recording test backend.
target_sources(bench_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/FakePlayer.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/MpdServer.cpp ${PROJECT_SOURCE_DIR}/tests/support/ChildProcess.cpp)
target_include_directories(bench_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(bench_app brelvox)
