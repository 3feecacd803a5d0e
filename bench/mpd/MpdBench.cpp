// The MPD client side by side with libmpdclient against one real mpd: a state fetch ("status" and
// "currentsong" on an open connection) and the transfer of a 2 MB embedded picture. The two sides'
// repetitions alternate, so drift of the machine's load meets both alike. Prints each side's median,
// the ratio of the medians and the median of the ratios of each round's pair.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <mpd/client.h>

#include "api/mpd/MPDRemote.h"
#include "platform/json/Settings.h"
#include "platform/threads/TaskRunner.h"
#include "support/MpdServer.h"

namespace {

using brelvox::MPDRemote;
using brelvox::test::MpdServer;

constexpr int kPictureBytes = 2 * 1024 * 1024;
int port = 0;

mpd_connection* openLibmpdclient() {
  mpd_connection* c = mpd_connection_new("127.0.0.1", static_cast<unsigned>(port), 5000);
  if (!c || mpd_connection_get_error(c) != MPD_ERROR_SUCCESS) std::abort();
  return c;
}

void StateFetch_Brelvox(benchmark::State& state) {
  brelvox::Settings settings(brelvox::Json{{"mpdServer", "127.0.0.1"}, {"mpdPort", port}});
  // Every call finds the kept record stale, so each one fetches.
  int64_t now = 1'000'000;
  auto remote = std::make_shared<MPDRemote>(settings, [&now] { return now += 1000; });
  remote->getPlayerState();
  brelvox::TaskRunner::shared().waitIdle(30000);  // the cover of the current song is loaded once
  for (auto _ : state) {
    auto record = remote->getPlayerState();
    if (record->contains("error")) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(record);
  }
}

void StateFetch_libmpdclient(benchmark::State& state) {
  mpd_connection* c = openLibmpdclient();
  for (auto _ : state) {
    mpd_status* status = mpd_run_status(c);
    mpd_song* song = mpd_run_current_song(c);
    if (!status || !song) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(mpd_status_get_volume(status));
    benchmark::DoNotOptimize(mpd_song_get_tag(song, MPD_TAG_TITLE, 0));
    if (song) mpd_song_free(song);
    if (status) mpd_status_free(status);
  }
  mpd_connection_free(c);
}

// Through the backend's own cover path, chunk by chunk under its exchange lock.
void Readpicture_Brelvox(benchmark::State& state) {
  brelvox::Settings settings(brelvox::Json{{"mpdServer", "127.0.0.1"}, {"mpdPort", port}});
  auto remote = std::make_shared<MPDRemote>(settings);
  for (auto _ : state) {
    auto bytes = remote->fetchBinary("readpicture", MpdServer::kBigPicture);
    if (!bytes || bytes->size() < kPictureBytes / 2) state.SkipWithError("no picture");
    state.counters["bytes"] = bytes ? static_cast<double>(bytes->size()) : 0;
  }
}

void Readpicture_libmpdclient(benchmark::State& state) {
  mpd_connection* c = openLibmpdclient();
  std::vector<char> chunk(8192);
  for (auto _ : state) {
    std::vector<char> picture;
    int n = 0;
    while ((n = mpd_run_readpicture(c, MpdServer::kBigPicture, static_cast<unsigned>(picture.size()), chunk.data(),
                                    chunk.size())) > 0)
      picture.insert(picture.end(), chunk.data(), chunk.data() + n);
    if (n < 0 || picture.size() < kPictureBytes / 2) state.SkipWithError("no picture");
    state.counters["bytes"] = static_cast<double>(picture.size());
  }
  mpd_connection_free(c);
}

constexpr int kRounds = 15;

// Each pair runs once a round, ours first, so every repetition of one side sits next to one of the
// other.
void registerAlternating(const char* ours, void (*oursFn)(benchmark::State&), const char* theirs,
                         void (*theirsFn)(benchmark::State&), benchmark::TimeUnit unit) {
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark(ours, oursFn)->Unit(unit)->MinTime(0.2);
    benchmark::RegisterBenchmark(theirs, theirsFn)->Unit(unit)->MinTime(0.2);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps every run's time, in the order run, so medians and paired ratios can be printed at the end.
class SampleReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (!run.error_occurred) samples[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> samples;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  MpdServer server({.password = "", .bigPictureBytes = kPictureBytes});
  if (!server.ok()) {
    std::fprintf(stderr, "mpd fixture: %s\n", server.error().c_str());
    return 1;
  }
  port = server.port();
  // A current song with tags, paused, so every fetch reads the same replies.
  server.mpc({"add", MpdServer::kEmbedded});
  server.mpc({"play"});
  server.mpc({"pause"});
  registerAlternating("StateFetch_Brelvox", StateFetch_Brelvox, "StateFetch_libmpdclient", StateFetch_libmpdclient,
                      benchmark::kMicrosecond);
  registerAlternating("Readpicture_Brelvox", Readpicture_Brelvox, "Readpicture_libmpdclient", Readpicture_libmpdclient,
                      benchmark::kMillisecond);
  SampleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs, const char* unit) {
    const auto& a = reporter.samples[ours];
    const auto& b = reporter.samples[theirs];
    if (a.empty() || a.size() != b.size()) return;
    std::vector<double> paired;
    for (size_t i = 0; i < a.size(); ++i) paired.push_back(a[i] / b[i]);
    std::printf(
        "%-20s median ours %.3f %s, libmpdclient %.3f %s, ratio of medians %.3f, median paired ratio %.3f "
        "(%zu rounds)\n",
        ours, median(a), unit, median(b), unit, median(a) / median(b), median(paired), a.size());
  };
  ratio("StateFetch_Brelvox", "StateFetch_libmpdclient", "us");
  ratio("Readpicture_Brelvox", "Readpicture_libmpdclient", "ms");
  benchmark::Shutdown();
  return 0;
}
