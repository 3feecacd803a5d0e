// Threads that share channels: run under ThreadSanitizer these prove the locking, and a deadlock shows
// as a test that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSessions.h"

namespace zephlink {
namespace {

using test::TestSession;

// Eight workers join, route and leave on three channels while the tracker walks over the same
// channels, and the member and join counts must still come out exact at the end.
TEST(Concurrency, ThreadsJoinLeaveAndRouteWhileTheTrackerTicks) {
  // A short period makes the tracker tick many times while the workers run.
  ZephlinkChannel::setTrackerPeriod(2);
  ZephlinkChannel::setHostname(std::string("testhost"));
  std::vector<ZephlinkChannelPtr> channels;
  for (int i = 0; i < 3; ++i) channels.push_back(ZephlinkChannel::getChannel("shared" + std::to_string(i)));
  auto listener = std::make_shared<test::RecordingChannelListener>();
  for (const auto& c : channels) c->addChannelListener(listener);
  auto resident = TestSession::make("resident");
  // The role "all" does not match the workers' filter, so filtered messages pass this member by;
  // the ping gives the tracker something to average.
  resident->setProperties({{"role", "all"}, {"_ping", 5}});
  for (const auto& c : channels) c->addMember(resident);

  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto self = TestSession::make("worker" + std::to_string(t));
      self->setProperties({{"role", t % 2 ? "odd" : "even"}});
      for (int round = 0; round < kRounds; ++round) {
        // Adding t shifts the starting point, so in one round the workers spread over the three
        // channels and still meet others on each.
        auto& channel = channels[static_cast<size_t>(round + t) % channels.size()];
        channel->addMember(self);
        auto m = test::messageOn(channel->getName(), self->getConnectionId());
        if (round % 3 == 0) m.setMetaField("where", Json{{"role", "odd"}});
        if (round % 5 == 0) m.setMetaField("setChannelProperty", Json{{"round", round}});
        m.setMetaField("wifi_rssi", -round);
        channel->onMessage(self, m);
        (void)channel->toJSONObject();
        // Both ways of leaving are mixed in. Either one ends the membership before the next round,
        // so the following addMember() is a real join again.
        if (round % 4 == 0) ZephlinkChannel::removeFromAllChannels(self);
        else channel->removeMember(self);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : channels) EXPECT_EQ(c->memberCount(), 1);
  // The resident joins three channels and the workers join 8 * 40 times, which makes 323; a lost
  // or doubled announcement would show here.
  EXPECT_EQ(listener->joined.size(), size_t{3 + kThreads * kRounds});
  EXPECT_GT(resident->received.size(), 0u);
  ZephlinkChannel::shutdownHook();
}

// Removing a parent takes its remote members along, and here those members leave and send at the
// same moment, so both paths work on the same sessions from different threads.
TEST(Concurrency, ParentRemovedWhileItsRemoteMembersLeave) {
  ZephlinkChannel::setTrackerPeriod(2);
  auto channel = ZephlinkChannel::getChannel("parents");
  auto second = ZephlinkChannel::getChannel("parents-second");
  auto watcher = TestSession::make("watcher");
  channel->addMember(watcher);
  second->addMember(watcher);
  for (int round = 0; round < 20; ++round) {
    auto parent = TestSession::make("parent" + std::to_string(round));
    channel->addMember(parent);
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
      ids.push_back("far" + std::to_string(round) + "-" + std::to_string(i));
      test::announce(parent, ids.back(), channel->getName());
      test::announce(parent, ids.back(), second->getName());
    }
    std::thread remover([&] { ZephlinkChannel::removeFromAllChannels(parent); });
    std::vector<std::thread> leavers;
    for (int i = 0; i < 3; ++i)
      leavers.emplace_back([&, i] {
        // Steps of 3 share out the six ids without overlap: the first thread takes 0 and 3, the
        // second 1 and 4, the third 2 and 5.
        for (size_t k = static_cast<size_t>(i); k < ids.size(); k += 3) {
          test::announce(parent, ids[k], channel->getName(), Json::object(), false);
          auto m = test::messageOn(second->getName(), ids[k]);
          ZephlinkRemoteSession::handleRoutedMessage(parent, m);
        }
      });
    remover.join();
    for (auto& t : leavers) t.join();
    // The remover may have finished before the last calls of the leavers. With the threads joined,
    // this second removal settles the state, and the watcher alone remains on both channels.
    ZephlinkChannel::removeFromAllChannels(parent);
    EXPECT_EQ(channel->memberCount(), 1);
    EXPECT_EQ(second->memberCount(), 1);
    EXPECT_TRUE(ZephlinkRemoteSession::children(parent.get()).empty());
  }
  ZephlinkChannel::shutdownHook();
}

}  // namespace
}  // namespace zephlink
