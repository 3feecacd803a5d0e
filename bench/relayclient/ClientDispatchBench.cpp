// What the relay client's dispatch costs per message from the relay, with and without the message ids
// it must draw: each id takes the process-wide generator's 1 ms pause, so a kind of message that draws
// one cannot be handled more than about a thousand times a second, whatever the machine.
//   pong answer      one id (the pong)
//   member update    two ids (the change made from the one received, and its copy for the channel)
//   join and leave   two ids (the channel's announcement of each)
//   routed command   none (a far member's message keeps its own id)
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/client/ZephlinkClient.h"

namespace {

using namespace zephlink;

// Messages as the relay writes them: parsed from text, so making them draws no id.
ZephlinkMessage fromRelay(const Json& meta, const Json& payload = Json::object()) {
  Json object = payload;
  object["__zephlink"] = meta;
  return ZephlinkMessage(object.dump());
}

struct Link {
  Link() {
    ZephlinkChannel::setTrackerPeriod(3600 * 1000);
    ZephlinkChannel::setHostname(std::string("benchhost"));
    ZephlinkRemoteSession::init();
    channel = ZephlinkChannel::getChannel("bench-client");
    // Never connected: what it would send goes nowhere, so only the dispatch is measured.
    client = ZephlinkClient::create(channel, "ws://127.0.0.1:9/channel/");
    client->handleWebSocketEvent(fromRelay({{"type", "ConnectionStatus"},
                                            {"srcId", "far"},
                                            {"msgId", "in"},
                                            {"channel", channel->getName()},
                                            {"connected", true}}));
  }
  ZephlinkChannelPtr channel;
  std::shared_ptr<ZephlinkClient> client;
};

Link& link() {
  static Link instance;
  return instance;
}

void run(benchmark::State& state, const std::vector<ZephlinkMessage>& messages) {
  auto& client = *link().client;
  for (auto _ : state)
    for (const auto& message : messages) client.handleWebSocketEvent(message);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}

void BM_PingAnswered(benchmark::State& state) {
  run(state, {fromRelay({{"type", "ping"}, {"timestamp", 1234}, {"msgId", "p"}})});
}

void BM_MemberPropertyUpdate(benchmark::State& state) {
  int64_t n = 0;
  auto& client = *link().client;
  for (auto _ : state) {
    Json update = {{"type", "session"}, {"id", "far"}, {"key", "position"}, {"new", ++n}};
    client.handleWebSocketEvent(
        fromRelay({{"type", "propertyChange"}, {"srcId", "far"}, {"msgId", "u"}, {"updates", Json::array({update})}}));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemberJoinsAndLeaves(benchmark::State& state) {
  const std::string channel = link().channel->getName();
  auto status = [&](bool connected) {
    return fromRelay({{"type", "ConnectionStatus"},
                      {"srcId", "visitor"},
                      {"msgId", connected ? "j" : "l"},
                      {"channel", channel},
                      {"connected", connected},
                      {"properties", {{"description", "page"}}}});
  };
  run(state, {status(true), status(false)});
}

void BM_RoutedCommand(benchmark::State& state) {
  run(state,
      {fromRelay({{"srcId", "far"}, {"msgId", "c"}, {"channel", link().channel->getName()}}, {{"cmd", "next"}})});
}

BENCHMARK(BM_PingAnswered)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemberPropertyUpdate)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemberJoinsAndLeaves)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoutedCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ZephlinkClient::runShutdownHooks();
  ZephlinkChannel::shutdownHook();
  return 0;
}
