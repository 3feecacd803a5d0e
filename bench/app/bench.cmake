# The application benchmark drives the window with the recording test backend and starts the program.
target_sources(bench_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/FakePlayer.cpp)
add_dependencies(bench_app brelvox)
