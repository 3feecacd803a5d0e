/*
 * Checks the process-wide channel registry: how channels are found or made, retired, capped per
 * caller, written to disk and shut down. The background tracker is given a period of an hour, so
 * the tests call its tick, everySecond, themselves after moving the clock. That tick computes the
 * averages and rates, saves changed properties and retires idle channels, which is why so many
 * checks follow a call to it. Channels outlive the test that made them, so names are built from
 * the test's name. The last test uses no fixture and checks that shutdown starts no threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSessions.h"
#include "zephlink/PropertyLimits.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {
namespace {

namespace fs = std::filesystem;
using test::TestSession;

// Every test runs on a clock of its own that only the test moves.
class ChannelRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // One hour, so that the real tracker does not tick in the middle of a test and disturb counts
    // or retire channels.
    ZephlinkChannel::setTrackerPeriod(3600 * 1000);
    ZephlinkChannel::setClock([this] { return time.load(); });
    prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Without this, channels made by a later test would be kept under the temporary folder of this
  // one.
  void TearDown() override { ZephlinkChannel::setChannelRoot(std::nullopt); }
  std::atomic<int64_t> time{1'000'000};
  std::string prefix;
};

TEST_F(ChannelRegistry, GetChannelFindsOrCreatesAndTouches) {
  // No name means no channel, rather than one with an empty name.
  EXPECT_EQ(ZephlinkChannel::getChannel(std::nullopt), nullptr);
  auto first = ZephlinkChannel::getChannel(prefix);
  EXPECT_TRUE(ZephlinkChannel::isTrackerRunning());
  EXPECT_TRUE(ZephlinkChannel::isShutdownHookRegistered());
  time += 500;
  auto again = ZephlinkChannel::getChannel(prefix);
  EXPECT_EQ(first, again);
  // Finding a channel counts as access and moves its idle time forward by the 500 ms.
  EXPECT_EQ(again->getLastAccess(), time.load());
  EXPECT_TRUE(first->equals(again.get()));
  EXPECT_FALSE(first->equals(nullptr));
  ZephlinkChannel::getChannel(prefix + "-other");
  auto breakdown = ZephlinkChannel::channelBreakdown();
  // Looks for these names only, as channels of other tests may still be in the registry.
  EXPECT_TRUE(breakdown.contains(prefix));
  EXPECT_TRUE(breakdown.contains(prefix + "-other"));
}

TEST_F(ChannelRegistry, TickCountsMessagesAndAveragesPings) {
  auto channel = ZephlinkChannel::getChannel(prefix);
  struct Case {
    std::vector<Json> pings;  // null: the member reports none
    int32_t average;
  };
  // 10 and 15 give 25 / 2 = 12, rounded toward zero. Without reports the average is 0. A ping that
  // is no number adds nothing but its member still counts, so "fast" and 20 give 20 / 2 = 10.
  // Negative values pass through unchanged.
  const Case cases[] = {{{10, 15}, 12}, {{nullptr, nullptr}, 0}, {{"fast", 20}, 10}, {{-7}, -7}};
  int n = 0;
  for (const auto& c : cases) {
    // Members of the case before would otherwise enter the average.
    for (const auto& member : channel->getMembers()) channel->removeMember(member);
    for (const auto& ping : c.pings) {
      auto member = TestSession::make("m" + std::to_string(n++));
      // A null ping leaves the property unset, which differs from setting it to null.
      if (!ping.is_null()) member->setProperties({{"_ping", ping}});
      channel->addMember(member);
    }
    ZephlinkChannel::everySecond();
    EXPECT_EQ(channel->getPingAverage(), c.average) << Json(c.pings).dump();
  }

  auto sender = TestSession::make("sender");
  channel->addMember(sender);
  // Closes the current counting interval, so that the next tick covers just the three messages.
  ZephlinkChannel::everySecond();
  for (int i = 0; i < 3; ++i) {
    auto m = test::messageOn(prefix, "sender");
    channel->onMessage(sender, m);
  }
  ZephlinkChannel::everySecond();
  EXPECT_EQ(channel->getMessagesRxPerSecond(), 3);
  // A message goes out to the members other than its sender. The last case left one member, so
  // with the sender there are two, and 3 messages give 3 * 1 sent.
  EXPECT_EQ(channel->getMessagesTxPerSecond(), 3 * static_cast<int>(channel->memberCount() - 1));
  ZephlinkChannel::everySecond();
  // The rate is that of the last interval alone; a tick with no traffic in between brings it back
  // to 0.
  EXPECT_EQ(channel->getMessagesRxPerSecond(), 0);
  auto status = channel->toJSONObject();
  EXPECT_EQ(status["memberCount"], channel->memberCount());
  EXPECT_EQ(status["members"].size(), static_cast<size_t>(channel->memberCount()));
  // The collector appears in the status only once one is set.
  EXPECT_FALSE(status.contains("collector"));
  channel->setCollector(sender);
  EXPECT_EQ(channel->toJSONObject()["collector"], "sender");
  // The sender joined last and is listed last.
  EXPECT_EQ(channel->membersAsJSONArray().back()["connectionId"], "sender");
}

TEST_F(ChannelRegistry, IdleChannelsAreRetiredAfterTenMinutes) {
  auto idle = ZephlinkChannel::getChannel(prefix + "-idle");
  auto busy = ZephlinkChannel::getChannel(prefix + "-busy");
  busy->addMember(TestSession::make("member"));
  auto permanent = ZephlinkChannel::getChannel(prefix + "-permanent");
  permanent->setPermanent();
  auto textual = ZephlinkChannel::getChannel(prefix + "-textual");
  // The text TRUE makes a channel permanent whatever its case, while the number 1 below does not.
  textual->firePropertyChange("permanent", std::nullopt, Json("TRUE"));
  auto numeric = ZephlinkChannel::getChannel(prefix + "-numeric");
  numeric->firePropertyChange("permanent", std::nullopt, Json(1));
  int64_t start = time;
  // Compares the objects and not the names, so a new channel under an old name would not pass for
  // the retired one.
  auto registered = [&](const ZephlinkChannelPtr& c) {
    for (const auto& r : ZephlinkChannel::getChannels())
      if (r == c) return true;
    return false;
  };

  // Idle for exactly the limit is not yet too long.
  time = start + ZephlinkChannel::kIdleLimitMs;
  ZephlinkChannel::everySecond();
  EXPECT_TRUE(registered(idle));
  EXPECT_TRUE(registered(numeric));

  // One millisecond past the limit, the channels without members go, unless they are permanent.
  time = start + ZephlinkChannel::kIdleLimitMs + 1;
  ZephlinkChannel::everySecond();
  EXPECT_FALSE(registered(idle));
  EXPECT_FALSE(registered(numeric));
  EXPECT_TRUE(registered(busy));
  EXPECT_TRUE(registered(permanent));
  EXPECT_TRUE(registered(textual));

  // The holder of a retired channel can still use it; the registry makes a new one.
  auto member = TestSession::make("late");
  idle->addMember(member);
  EXPECT_EQ(idle->memberCount(), 1);
  // The retired object keeps working for its holder, but is no longer what the name leads to.
  EXPECT_NE(ZephlinkChannel::getChannel(prefix + "-idle"), idle);
}

// Three limits are met in turn: the share of one caller, the room kept for callers that made few
// channels, and the total.
TEST_F(ChannelRegistry, ChannelsMadeForCallersAreCappedPerCallerAndInAll) {
  std::string refusal;
  const std::string caller = "192.0.2.1";
  // Starts from what is already counted for this caller, so the loop adds just enough to reach the
  // cap.
  size_t made = ZephlinkChannel::channelsMadeBy(caller);
  for (; made < ZephlinkChannel::kMaxChannelsMadePerCaller; ++made)
    ASSERT_TRUE(ZephlinkChannel::getChannelFor(caller, prefix + std::to_string(made), refusal)) << refusal;
  EXPECT_FALSE(ZephlinkChannel::getChannelFor(caller, prefix + "oneMore", refusal));
  EXPECT_NE(refusal.find("this address has made"), std::string::npos) << refusal;
  // A refusal must not leave a channel behind.
  EXPECT_FALSE(ZephlinkChannel::findChannel(prefix + "oneMore"));
  // Channels that exist are found whoever asks; the program's own are not counted.
  EXPECT_TRUE(ZephlinkChannel::getChannelFor(caller, prefix + "0", refusal));
  // Made without a caller, so nobody's count rises.
  ZephlinkChannel::getChannel(prefix + "own");
  EXPECT_EQ(ZephlinkChannel::channelsMadeBy(caller), ZephlinkChannel::kMaxChannelsMadePerCaller);

  // Callers together fill the relay up to the room kept for newcomers, which only addresses that
  // made few may take; the total holds.
  const size_t open = ZephlinkChannel::kMaxChannels - ZephlinkChannel::kChannelsKeptForNewcomers;
  // The address changes after every 200 names: 0 to 199 share the first one, 200 begins the next.
  // Refusals do not matter here, because the number keeps rising and the loop looks only at the
  // registry's size.
  for (int other = 0; ZephlinkChannel::getChannels().size() < open; ++other)
    ZephlinkChannel::getChannelFor("198.51.100." + std::to_string(other / 200), prefix + "o" + std::to_string(other), refusal);
  // The first address of the loop has already made too many channels to count as a newcomer,
  // though there is still room in the registry.
  EXPECT_FALSE(ZephlinkChannel::getChannelFor("198.51.100.0", prefix + "more", refusal));
  EXPECT_NE(refusal.find("keeps its last"), std::string::npos) << refusal;
  // Each address makes just as many channels as a newcomer may, so each request is expected to
  // succeed until the total is reached.
  for (int other = 0; ZephlinkChannel::getChannels().size() < ZephlinkChannel::kMaxChannels; ++other)
    ASSERT_TRUE(ZephlinkChannel::getChannelFor("203.0.113." + std::to_string(other / ZephlinkChannel::kNewcomerChannels),
                                               prefix + "n" + std::to_string(other), refusal))
        << refusal;
  // A fresh address is refused as well once the total is reached; no room is kept beyond it.
  EXPECT_FALSE(ZephlinkChannel::getChannelFor("203.0.113.250", prefix + "late", refusal));
  EXPECT_NE(refusal.find("holds"), std::string::npos) << refusal;

  // Made for a caller and never joined, a channel goes soon, however often it is read; one that had a
  // member stays until idle. A retired channel no longer counts against its maker.
  auto member = test::TestSession::make("joiner");
  auto joined = ZephlinkChannel::getChannel(prefix + "0");
  // Joining once is enough. The channel is empty again afterwards, but from now on the longer idle
  // limit applies to it.
  joined->addMember(member);
  joined->removeMember(member);
  time += ZephlinkChannel::kUnjoinedLimitMs + 1;
  // Reading the channel renews its last access, which must not save one that nobody ever joined.
  ZephlinkChannel::getChannel(prefix + "1");
  ZephlinkChannel::everySecond();
  // Only the channel that was joined for a moment is left of all those this caller made.
  EXPECT_EQ(ZephlinkChannel::channelsMadeBy(caller), 1u);
  EXPECT_FALSE(ZephlinkChannel::findChannel(prefix + "1"));
  EXPECT_TRUE(ZephlinkChannel::findChannel(prefix + "0"));
  time += ZephlinkChannel::kIdleLimitMs + 1;
  ZephlinkChannel::everySecond();
  EXPECT_EQ(ZephlinkChannel::channelsMadeBy(caller), 0u);
  // The name refused at the start is granted now, since the caller's count has fallen to 0.
  EXPECT_TRUE(ZephlinkChannel::getChannelFor(caller, prefix + "oneMore", refusal));
}

TEST_F(ChannelRegistry, ChannelFilesLiveUnderTheRootOnly) {
  test::TempFolder folder;
  fs::path root = folder.path() / "channels";
  // Set before the channel is made, because the folder is created along with the channel.
  ZephlinkChannel::setChannelRoot(root.string());

  auto channel = ZephlinkChannel::getChannel(prefix);
  ASSERT_TRUE(fs::is_directory(root / prefix));
  channel->setPermanent();
  ZephlinkChannel::everySecond();
  EXPECT_FALSE(channel->isPropertiesDirty());
  // The text is compared exactly, so the indent of two spaces is part of the check.
  EXPECT_EQ(test::readFile(root / prefix / "properties.json"), "{\n  \"permanent\": true\n}");

  auto logged = test::messageOn(prefix, "x");
  logged["text"] = "grüße";
  channel->onMessage(nullptr, logged);
  auto quiet = test::messageOn(prefix, "x");
  // Four messages are sent and two are logged: a log field of false and the type pulse each keep a
  // message out.
  quiet.setMetaField("log", false);
  channel->onMessage(nullptr, quiet);
  auto pulse = test::messageOn(prefix, "x");
  pulse.setType(std::string("pulse"));
  channel->onMessage(nullptr, pulse);
  auto upper = test::messageOn(prefix, "x");
  // The type is compared with its case, so Pulse is not taken for pulse and does reach the log.
  upper.setType(std::string("Pulse"));
  channel->onMessage(nullptr, upper);
  ZephlinkChannel::everySecond();
  std::string log = test::readFile(root / prefix / "channel.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("grüße"), std::string::npos);
  // A line of the log is a complete message that can be parsed again, with its id intact.
  EXPECT_EQ(ZephlinkMessage(log.substr(0, log.find('\n'))).getMsgId(), logged.getMsgId());

  // A channel that is made again loads its properties; a "log" false opens no log.
  fs::create_directory(root / (prefix + "-quiet"));
  { std::ofstream(root / (prefix + "-quiet") / "properties.json") << R"({"log": "false", "a": 1})"; }
  auto quietChannel = ZephlinkChannel::getChannel(prefix + "-quiet");
  EXPECT_EQ(quietChannel->getProperty("a"), 1);
  auto m = test::messageOn(prefix + "-quiet", "x");
  quietChannel->onMessage(nullptr, m);
  // Hibernating first gives a log that was still to be written its chance to appear before the
  // check.
  quietChannel->hibernate();
  EXPECT_FALSE(fs::exists(root / (prefix + "-quiet") / "channel.log"));

  // Such names still get a working channel, only without a folder.
  for (const char* name : {"..", ".", "a/b", "a\\b"}) {
    auto odd = ZephlinkChannel::getChannel(std::string(name));
    EXPECT_FALSE(odd->getChannelFolder()) << name;
    // Changes a property, so that the tick below has something it would write if it took the name
    // as a path.
    odd->setPermanent();
  }
  ZephlinkChannel::everySecond();
  // This is where the name ".." would have led; "." would lead to the root itself, and a/b to a
  // folder a below it.
  EXPECT_FALSE(fs::exists(folder.path() / "properties.json"));
  EXPECT_FALSE(fs::exists(root / "properties.json"));
  EXPECT_FALSE(fs::exists(root / "a"));
}

// Properties kept from before the count and nesting caps, loaded from the channel's file or announced
// for a far member, keep the entries that fit, in order.
TEST_F(ChannelRegistry, PropertiesOverTheCapsKeepWhatFits) {
  test::TempFolder folder;
  ZephlinkChannel::setChannelRoot(folder.str());
  // One level deeper than allowed. It stands first, yet must not use up a place: k0 to the last
  // one within the cap are all kept.
  Json stored = Json{{"deep", test::nestedArrays(PropertyLimits::kMaxValueDepth + 1)}};
  // 500 entries too many, added in rising order. The checks below rely on that order being kept
  // through the file and the announcement.
  for (size_t i = 0; i < PropertyLimits::kMaxEntries + 500; ++i) stored["k" + std::to_string(i)] = i;
  fs::create_directory(folder.path() / prefix);
  { std::ofstream(folder.path() / prefix / "properties.json") << stored.dump(); }
  auto parent = TestSession::make("parent");

  // The same properties come in by two ways, read from the channel's file when the channel is made
  // and announced for a remote session.
  const std::function<PropertiesSnapshot()> sources[] = {
      [&] { return ZephlinkChannel::getChannel(prefix)->getProperties(); },
      [&] { return test::announce(parent, "far", prefix, stored)->getProperties(); },
  };
  for (const auto& source : sources) {
    auto kept = source();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->contains("deep"));
    EXPECT_TRUE(kept->contains("k0"));
    EXPECT_TRUE(kept->contains("k" + std::to_string(PropertyLimits::kMaxEntries - 1)));
    // With a cap of N the last name kept is k followed by N - 1, and the next is the first one
    // dropped.
    EXPECT_FALSE(kept->contains("k" + std::to_string(PropertyLimits::kMaxEntries)));
  }
}

TEST_F(ChannelRegistry, FailedSaveKeepsTheChannelDirty) {
  test::TempFolder folder;
  ZephlinkChannel::setChannelRoot(folder.str());
  auto channel = ZephlinkChannel::getChannel(prefix);
  std::vector<std::string> reports;
  // The sink writes into the local list above, so it has to be taken out again before the test
  // ends.
  ZephlinkServer::setErrorSink([&](const std::string& r) { reports.push_back(r); });
  // The channel made its folder when it was created. It is replaced by one in which the file's
  // name is taken by a folder, so the save must fail.
  fs::remove_all(folder.path() / prefix);
  fs::create_directory(folder.path() / prefix);
  fs::create_directory(folder.path() / prefix / "properties.json");  // a folder where the file should be
  channel->setPermanent();
  ZephlinkChannel::everySecond();
  // The flag stays set, so the change is not mistaken for one that was saved.
  EXPECT_TRUE(channel->isPropertiesDirty());
  ASSERT_FALSE(reports.empty());
  // rfind with position 0 matches only at the very start of the report.
  EXPECT_EQ(reports[0].rfind("(NADA) Exception - ", 0), 0u);
  ZephlinkServer::setErrorSink(nullptr);
}

TEST_F(ChannelRegistry, WithoutARootNothingIsWritten) {
  test::TempFolder folder;
  auto cwd = fs::current_path();
  // Works from inside an empty folder, so a file written to a relative path by mistake would show
  // up in the last check.
  fs::current_path(folder.path());
  auto channel = ZephlinkChannel::getChannel(prefix);
  EXPECT_FALSE(channel->getChannelFolder());
  EXPECT_FALSE(channel->getPropertiesFile());
  channel->setPermanent();
  auto m = test::messageOn(prefix, "x");
  channel->onMessage(nullptr, m);
  ZephlinkChannel::everySecond();
  // With nowhere to save, the tick still clears the flag; the change does not stay pending for
  // ever.
  EXPECT_FALSE(channel->isPropertiesDirty());
  ZephlinkChannel::shutdownHook();
  EXPECT_TRUE(fs::is_empty(folder.path()));
  // Goes back before the temporary folder's object ends, so the process is not left standing in
  // it.
  fs::current_path(cwd);
}

TEST_F(ChannelRegistry, ShutdownHibernatesAndStopsTheTracker) {
  test::TempFolder folder;
  ZephlinkChannel::setChannelRoot(folder.str());
  auto channel = ZephlinkChannel::getChannel(prefix);
  channel->firePropertyChange("k", std::nullopt, Json("v"));
  // No tick ran since the change, so it is the shutdown itself that has to save the properties.
  ZephlinkChannel::shutdownHook();
  EXPECT_FALSE(ZephlinkChannel::isTrackerRunning());
  EXPECT_EQ(test::readFile(folder.path() / prefix / "properties.json"), "{\n  \"k\": \"v\"\n}");
  // A second call has to be harmless, with the tracker already stopped.
  ZephlinkChannel::shutdownHook();
}

TEST_F(ChannelRegistry, RemoveFromAllChannelsTakesRemoteChildrenAlong) {
  auto a = ZephlinkChannel::getChannel(prefix + "-a");
  auto b = ZephlinkChannel::getChannel(prefix + "-b");
  auto parent = TestSession::make("parent");
  auto watcher = TestSession::make("watcher");
  for (const auto& c : {a, b}) {
    c->addMember(parent);
    c->addMember(watcher);
  }
  // The child is a remote session known only through its parent. Announcing it in both channels
  // gives one session that is a member twice, as the count of 2 shows.
  auto child = test::announce(parent, "child", a->getName());
  test::announce(parent, "child", b->getName());
  ASSERT_EQ(ZephlinkChannel::channelsWithMember(child.get()).size(), 2u);

  // Only the parent is named; the child has to leave both channels with it and be forgotten as a
  // session.
  ZephlinkChannel::removeFromAllChannels(parent);
  EXPECT_TRUE(ZephlinkChannel::channelsWithMember(parent.get()).empty());
  EXPECT_TRUE(ZephlinkChannel::channelsWithMember(child.get()).empty());
  EXPECT_EQ(ZephlinkRemoteSession::findRemoteSession("child"), nullptr);
  // Parent, watcher and child were members, and only the watcher remains.
  EXPECT_EQ(a->memberCount(), 1);
}

}  // namespace
}  // namespace zephlink

namespace zephlink {
namespace {

// Linux lists one entry per thread of the process in this folder, so counting the entries counts
// the threads.
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A process that never used a channel exits without starting any thread for them.
TEST(ChannelRegistryUnused, ShutdownMakesNothing) {
  // Taken as a baseline, because the test process may already run threads of its own.
  size_t before = threadCount();
  ZephlinkChannel::shutdownHook();
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace zephlink
