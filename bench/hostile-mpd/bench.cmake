# The hostile servers are the tests' scripted MPD peer.
target_sources(bench_hostile-mpd PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/MpdFakeServer.cpp)
