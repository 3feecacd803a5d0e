// Messages per second routed through one channel to 1, 10 and 100 members, and the cost per member.
// The message carries its id already, so the id generator's 1 ms pace plays no part.
#include <benchmark/benchmark.h>

#include <atomic>

#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkSessionBase.h"

namespace {

using namespace zephlink;

// A root member that only counts what it receives.
class CountingSession : public ZephlinkSessionBase {
 public:
  explicit CountingSession(std::string id) : id_(std::move(id)) {}
  // An empty id matches no session.
  bool containsConnectionId(const std::optional<std::string>& id) const override { return id && *id == id_; }
  std::optional<std::string> getConnectionId() const override { return id_; }
  std::shared_ptr<ZephlinkChannel> getDefaultChannel() const override { return nullptr; }
  PropertiesSnapshot getProperties() override { return properties_.snapshot(); }
  std::optional<std::string> getRemoteIP() const override { return std::nullopt; }
  bool isConnected() const override { return true; }
  bool isRootConnection() const override { return true; }
  // Relaxed order is enough, because the counter guards no other data; only its total is read.
  // DoNotOptimize keeps the delivered message from being optimised away.
  void send(ZephlinkMessage message) override {
    benchmark::DoNotOptimize(message);
    received.fetch_add(1, std::memory_order_relaxed);
  }
  Json toJSONObject() override { return Json{{"connectionId", id_}}; }

  std::atomic<int64_t> received{0};

 private:
  std::string id_;
};

// Routes copies of one prepared message from a sender to the given number of members, then checks
// the members' counters against the expected total before reporting rates.
void BM_RouteThroughOneChannel(benchmark::State& state) {
  const auto members = static_cast<int>(state.range(0));
  ZephlinkChannel::setTrackerPeriod(3600 * 1000);
  ZephlinkChannel::setHostname(std::string("benchhost"));
  // The count is part of the name, as in "bench-10", so the three sizes do not share a channel.
  auto channel = ZephlinkChannel::getChannel("bench-" + std::to_string(members));
  std::vector<std::shared_ptr<CountingSession>> sessions;
  for (int i = 0; i < members; ++i) {
    sessions.push_back(std::make_shared<CountingSession>("member" + std::to_string(i)));
    channel->addMember(sessions.back());
  }
  // The sender is not added to the channel, so the expected deliveries are exactly iterations
  // times members.
  auto sender = std::make_shared<CountingSession>("sender");
  ZephlinkMessage prototype;
  prototype.setChannel(channel->getName());
  prototype.setSourceId(std::string("sender"));
  prototype["artist"] = "Some Artist";
  prototype["title"] = "Some Title";
  prototype["position"] = 61234;
  prototype["duration"] = 240000;
  prototype["volume"] = 55;
  prototype["playerState"] = 1;

  for (const auto& s : sessions) s->received = 0;  // the join announcements do not count

  for (auto _ : state) {
    // Each pass starts from a fresh copy, so nothing done to one message reaches the next; the
    // copying is part of the measured time.
    ZephlinkMessage message(prototype);
    channel->onMessage(sender, message);
  }
  int64_t delivered = 0;
  for (const auto& s : sessions) delivered += s->received.load();
  // 1000 iterations with 10 members must give 10000. The counters are read right after the loop,
  // so a delivery still pending here would count as lost.
  if (delivered != static_cast<int64_t>(state.iterations()) * members) state.SkipWithError("lost deliveries");
  // An item is one routed message, however many members receive it.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  // Rate and inversion together give time per delivery: 1000 messages to 10 members in 0.02 s are
  // 500000 deliveries a second, inverted 2 microseconds each.
  state.counters["per_member"] = benchmark::Counter(static_cast<double>(state.iterations()) * members,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The library may call this function again with more iterations, and the same name may then
  // yield the same channel, so no member may stay behind.
  for (const auto& s : sessions) channel->removeMember(s);
}

// Wall time is the basis, so the rates are per elapsed second and not per second of processor
// time.
BENCHMARK(BM_RouteThroughOneChannel)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
