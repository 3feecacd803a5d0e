# The MPD benchmark measures against libmpdclient, which nothing else links, and starts a real mpd
# with the test fixture.
pkg_check_modules(MPDCLIENT REQUIRED IMPORTED_TARGET libmpdclient)
target_sources(bench_mpd PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/MpdServer.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/ChildProcess.cpp)
target_include_directories(bench_mpd PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_mpd PRIVATE PkgConfig::MPDCLIENT)
