// The backend against a real Music Player Daemon started for each test.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/MPDRemote.h"
#include "platform/images/Images.h"
#include "platform/json/Settings.h"
#include "platform/threads/TaskRunner.h"
#include "support/MpdServer.h"

namespace brelvox {
namespace {

using test::MpdServer;
using testing::HasSubstr;

// Polls like the poll loop, only faster (the backend's 501 ms rule still decides when it asks), until
// the record satisfies wanted or the deadline passes. Returns the last record.
Json waitForRecord(MPDRemote& remote, const std::function<bool(const Json&)>& wanted, int timeoutMs = 4000) {
  // The record is read once before the loop, so even a condition that already holds costs one
  // poll. On a timeout the last record is returned as it is, and callers must check it themselves.
  // At 50 ms per turn, about ten polls fall into one 501 ms window and see the same kept record.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Json record = *remote.getPlayerState();
  while (!wanted(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record = *remote.getPlayerState();
  }
  return record;
}

// Polls until the cover satisfies wanted; returns it.
Artwork waitForArtwork(MPDRemote& remote, const std::function<bool(const Artwork&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  Artwork art = remote.getArtwork();
  while (!wanted(art) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The state has to be polled as well, because a fetch that reports a new song is what starts
    // the search for its cover. Reading getArtwork() alone would keep returning the old one.
    remote.getPlayerState();
    art = remote.getArtwork();
  }
  return art;
}

auto field(const char* key, Json value) {
  // The contains() test must come first, since reading a missing key from a const record is not
  // allowed. The key is held as a bare pointer, which is fine for the string literals passed here.
  return [key, value](const Json& r) { return r.contains(key) && r[key] == value; };
}

class MPDRemoteServerTest : public testing::Test {
 protected:
  // The settings can be built only once the server has started and its port is known. A password
  // has to be stored before backend() is called, because the constructor logs in.
  void start(MpdServer::Options options = {}) {
    server = std::make_unique<MpdServer>(options);
    ASSERT_TRUE(server->ok()) << server->error();
    settings = std::make_unique<Settings>(Json{{"mpdServer", "127.0.0.1"}, {"mpdPort", server->port()}});
    if (!options.password.empty()) settings->put("mpdPassword", options.password);
  }
  // No manual clock is passed, unlike in the tests with a fake server, so the waits here run in
  // real time.
  std::shared_ptr<MPDRemote> backend() { return std::make_shared<MPDRemote>(*settings); }
  // The order fixes the queue positions that other tests rely on: "Sunrise Song" is 1, "Moonlight
  // Song" is 2 and "Silence" is 4.
  void queueAll() { ASSERT_TRUE(server->mpc({"add", "alpha", "beta", "gamma"})); }
  // Background tasks may still use the server and the settings, so they must finish before the
  // members are destroyed.
  void TearDown() override { TaskRunner::shared().waitIdle(10000); }

  std::unique_ptr<MpdServer> server;
  std::unique_ptr<Settings> settings;
};

TEST_F(MPDRemoteServerTest, RecordFollowsTheBackendsCommandsAndThoseOfMpcBesideIt) {
  start();
  queueAll();
  auto remote = backend();
  remote->play();
  Json r = waitForRecord(*remote, [](const Json& r) { return r.value("playerState", 0) == 1; });
  EXPECT_EQ(r["title"], "Sunrise Song");
  EXPECT_EQ(r["artist"], "Ann Alpha");
  EXPECT_EQ(r["duration"], 10);
  EXPECT_FALSE(r.contains("error"));

  struct Step {
    std::function<void()> act;
    std::function<bool(const Json&)> wanted;
    const char* name;
  };
  // The steps build on each other and cannot be reordered freely. Random mode is switched off
  // before "mpc next", for example, because otherwise the following song would not be certain to
  // be "Moonlight Song". From "mpc volume" on, another client makes the changes, and the backend
  // learns of them only by polling.
  const Step steps[] = {
      {[&] { remote->setVolume(40); }, field("volume", 40), "setVolume"},
      {[&] { remote->pause(); }, field("playerState", 0), "pause"},
      {[&] { remote->next(); }, field("title", "Moonlight Song"), "next"},
      {[&] { remote->previous(); }, field("title", "Sunrise Song"), "previous"},
      {[&] { remote->setRepeat(true); }, field("repeat", true), "setRepeat"},
      {[&] { remote->setShuffle(true); }, field("shuffle", true), "setShuffle"},
      {[&] { remote->play(); }, field("playerState", 1), "play"},
      {[&] { server->mpc({"volume", "70"}); }, field("volume", 70), "mpc volume"},
      {[&] { server->mpc({"repeat", "off"}); }, field("repeat", false), "mpc repeat"},
      {[&] { server->mpc({"random", "off"}); }, field("shuffle", false), "mpc random"},
      {[&] { server->mpc({"next"}); }, field("title", "Moonlight Song"), "mpc next"},
      {[&] { server->mpc({"pause"}); }, field("playerState", 0), "mpc pause"},
      {[&] { server->mpc({"play"}); }, field("playerState", 1), "mpc play"},
  };
  for (const auto& step : steps) {
    step.act();
    Json after = waitForRecord(*remote, step.wanted);
    // The condition is tested again because waitForRecord also returns when its time runs out.
    EXPECT_TRUE(step.wanted(after)) << step.name << ": " << after.dump();
  }
}

TEST_F(MPDRemoteServerTest, CoversComeFromTheEmbeddedPictureThenTheFolderThenTheDiskImage) {
  start();
  queueAll();
  auto remote = backend();
  // Path and size must match what the backend itself asks for, because the fallback is recognised
  // by comparing with this very image.
  const Artwork disk = getCachedImage("/disk2.png", "256x256");
  ASSERT_NE(disk, nullptr);
  struct Case {
    const char* position;
    const char* title;
    std::optional<QColor> colour;  // nullopt: the disk image
  };
  const Case cases[] = {
      {"1", "Sunrise Song", QColor(Qt::red)},  // embedded red wins over the green cover file beside it
      {"2", "Moonlight Song", QColor(Qt::blue)},
      {"4", "Silence", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server->mpc({"play", c.position}));
    EXPECT_EQ(waitForRecord(*remote, field("title", c.title))["title"], c.title);
    // Just after a song change the cover may still be the previous one, so the wait looks for the
    // expected colour at the centre pixel, 128 of 256. The null test comes before the pixel is
    // read, and the disk image is ruled out as an interim result.
    Artwork art = waitForArtwork(*remote, [&](const Artwork& a) {
      return c.colour ? a && a != disk && a->pixelColor(128, 128) == *c.colour : a == disk;
    });
    ASSERT_NE(art, nullptr) << c.title;
    EXPECT_EQ(art->size(), QSize(256, 256)) << c.title;
    if (c.colour) {
      EXPECT_EQ(art->pixelColor(128, 128), *c.colour) << c.title;
    } else {
      EXPECT_EQ(art, disk) << c.title;
    }
    EXPECT_EQ(remote->getArtwork(), art) << c.title;
  }
}

TEST_F(MPDRemoteServerTest, SearchByTitleFindsTheRightSongsAndEnqueueAddsThem) {
  start();
  auto remote = backend();
  auto found = remote->searchLibrary("Song");
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> titles, artists;
  for (const auto& track : *found) {
    titles.push_back(track->getTitle());
    artists.push_back(track->getArtist());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Sunrise Song", "Moonlight Song", "Daylight Song"}));
  EXPECT_EQ(artists, (std::vector<std::string>{"Ann Alpha", "Ben Beta", "Zoë Delta"}));
  EXPECT_EQ(remote->searchLibrary("moon")->size(), 1u);
  EXPECT_TRUE(remote->searchLibrary("no such title")->empty());
  // Adding in reverse makes the queue differ from the search order, which shows that each call
  // appends the file of the track it was given.
  for (auto it = found->rbegin(); it != found->rend(); ++it) remote->enqueue(*it);
  EXPECT_EQ(server->mpc({"playlist", "-f", "%file%"}),
            "gamma/daylight.flac\nbeta/moonlight.flac\nalpha/sunrise.flac\n");
}

TEST_F(MPDRemoteServerTest, SearchFindsTitlesThenArtistsInOneListWithoutDuplicates) {
  start();
  auto remote = backend();
  auto titlesFor = [&](const std::string& text) {
    std::vector<std::string> titles;
    // value_or returns a vector by value, so the loop keeps it alive although the optional it came
    // from is already gone.
    for (const auto& track : remote->searchLibrary(text).value_or(std::vector<TrackPtr>{}))
      titles.push_back(track->getTitle());
    return titles;
  };
  struct Case {
    const char* text;
    std::vector<std::string> titles;
  };
  // For "a", "Daylight Song" matches by its title and again by its artist, "Zoë Delta". It keeps
  // its first place and is not repeated among the artist matches.
  const Case cases[] = {
      {"ann alpha", {"Sunrise Song"}},  // by artist alone, any letter case
      {"il", {"Silence"}},              // "Silence" by "Gil Gamma": found twice, listed once
      // "Daylight Song" by its title first, then the songs whose artist has an "a", in the server's order.
      {"a", {"Daylight Song", "Sunrise Song", "Moonlight Song", "Silence"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(titlesFor(c.text), c.titles) << c.text;
}

TEST_F(MPDRemoteServerTest, PasswordProtectedServerIsLoggedInToAndAWrongPasswordShowsTheServersText) {
  start({.password = "s3cret"});
  auto remote = backend();
  auto found = remote->searchLibrary("Sunrise");
  ASSERT_EQ(found->size(), 1u);
  // The queue starts out empty, so play() would have nothing to play without this.
  remote->enqueue(found->front());
  remote->play();
  EXPECT_EQ(waitForRecord(*remote, field("playerState", 1))["title"], "Sunrise Song");

  settings->put("mpdPassword", "wrong");
  testing::internal::CaptureStderr();
  // The login happens in the constructor, so the capture has to surround it to see the refusal.
  // The first backend keeps its own connection and is not affected by the changed password.
  auto refused = backend();
  const std::string ack = "ACK [3@0] {password} incorrect password";
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("MPD Protocol Exception: " + ack + "\n"));
  EXPECT_EQ(refused->getPlayerState()->at("title"), ack);
  EXPECT_EQ(refused->getPlayerState()->at("error"), true);
}

TEST_F(MPDRemoteServerTest, KilledServerGivesTheErrorRecordAndARestartBringsTheStateBack) {
  start();
  queueAll();
  auto remote = backend();
  remote->play();
  ASSERT_EQ(waitForRecord(*remote, field("playerState", 1))["playerState"], 1);
  server->kill();
  // 1500 ms leaves room for at least two fetches under the 501 ms rule.
  Json down = waitForRecord(*remote, field("error", true), 1500);
  // The loop below waits for an artist that the error record does not have, so each round lasts
  // its full 600 ms. That is longer than 501 ms and so includes a new attempt to connect.
  EXPECT_EQ(down["error"], true) << down.dump();
  // While it is away every poll reconnects and fails at once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waitForRecord(*remote, field("artist", "none"), 600)["error"], true);
  ASSERT_TRUE(server->start()) << server->error();
  // The same backend object recovers by itself: the error key disappears once a poll reaches the
  // restarted server.
  Json back = waitForRecord(*remote, [](const Json& r) { return !r.contains("error"); }, 2000);
  EXPECT_FALSE(back.contains("error")) << back.dump();
  queueAll();
  remote->play();
  EXPECT_EQ(waitForRecord(*remote, field("playerState", 1))["title"], "Sunrise Song");
}

}  // namespace
}  // namespace brelvox
