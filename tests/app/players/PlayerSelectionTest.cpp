/*
 * Checks how a player name turns into a backend, a stored setting and a checked menu item, and how
 * the path of audtool is chosen. The first fixture swaps the creators in the process-wide factory
 * for ones that note their kind and host and hand out a fake player, so a selection can be read
 * back from the list of what was created. Each selection is followed by settle before its results
 * are looked at. The locator cases need no window and pass in their own answer to whether a file
 * exists. The last fixture keeps the real creators and checks the types they make.
 */
#include <map>

#include <QAction>

#include <gmock/gmock.h>

#include "api/mpd/MPDRemote.h"
#include "api/spotify/SpotifyRemote.h"
#include "app/players/AudToolLocator.h"
#include "app/players/PlayerFactory.h"
#include "app/BrelvoxFixture.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

class PlayerSelectionTest : public BrelvoxFixture {
 protected:
  // Every kind of backend becomes a recording one, so the table can be walked without real players.
  void SetUp() override {
    // The swap comes before the base SetUp, so whatever is created while the program starts is a
    // fake too; the clear after it drops those entries and each test begins with an empty list.
    for (const char* kind : {"mpd", "spotify", "audacious", "vbscript", "osascript", "remote"}) {
      // The override returns the creator it replaces, which is kept for TearDown.
      real_[kind] = PlayerFactory::override(kind, [this, kind](Settings&, PlayerHost&, const std::string& host) {
        created.push_back(std::string(kind) + (host.empty() ? "" : ":" + host));
        return std::make_shared<FakePlayer>();
      });
    }
    BrelvoxFixture::SetUp();
    created.clear();
  }

  // The factory is the process's: later cases of a whole run get the real backends back.
  void TearDown() override {
    BrelvoxFixture::TearDown();
    // The recording creators hold a pointer to this fixture, so they must not stay in the factory
    // once it is destroyed.
    for (auto& [kind, creator] : real_) PlayerFactory::override(kind, std::move(creator));
  }

  bool checked(const std::string& command) { return app->findAction(command)->isChecked(); }

  std::vector<std::string> created;

 private:
  std::map<std::string, PlayerFactory::Creator> real_;
};

TEST_F(PlayerSelectionTest, EachNameCreatesItsBackendAndSelectsItsItem) {
  struct Case {
    const char* os;
    const char* name;
    const char* backend;  // nullptr: the current player stays
    const char* item;
  };
  const Case cases[] = {
      {"linux", "spotify", "spotify", "player-spotify"},
      {"linux", "mpd", "mpd", "player-mpd"},
      {"linux", "audacious", "audacious", "player-audacious"},
      {"linux", "remote", "remote", "player-remote"},
      {"windows 10", "itunes", "vbscript", "player-itunes"},
      {"mac os x", "itunes", "osascript", "player-itunes"},
      {"linux", "itunes", nullptr, "player-itunes"},
  };
  for (const Case& c : cases) {
    // The selection goes by this variable, not by the machine the test runs on, which is how one
    // name, itunes, can give vbscript, osascript or no backend at all. The variable outlives the
    // test, and the last row leaves it at linux.
    qputenv("BRELVOX_OS_NAME", c.os);
    created.clear();
    // The poll before the selection is there so that the empty player state checked below is the
    // work of the selection.
    poll();
    PlayerPtr before = Brelvox::musicPlayerRemote();
    app->selectPlayer(c.name);
    settle();
    EXPECT_FALSE(app->getPlayerState()) << c.name;
    EXPECT_EQ(settings->getString("player"), c.name);
    EXPECT_TRUE(checked(c.item)) << c.name;
    if (c.backend) {
      EXPECT_EQ(created, std::vector<std::string>{c.backend}) << c.name;
      EXPECT_NE(Brelvox::musicPlayerRemote(), before);
    } else {
      // Without a backend for this system the setting and the checked item still change, while the
      // player object stays the very same.
      EXPECT_TRUE(created.empty());
      EXPECT_EQ(Brelvox::musicPlayerRemote(), before);
    }
  }
}

TEST_F(PlayerSelectionTest, RemoteWithAHostCreatesABackendForThatHost) {
  testing::internal::CaptureStderr();
  app->selectPlayer("remote-127.0.0.2");
  settle();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Selected Player: remote-127.0.0.2"));
  EXPECT_THAT(err, HasSubstr("Selected Remote host=127.0.0.2"));
  // What follows "remote-" is passed on as the host, while the setting keeps the whole name.
  EXPECT_EQ(created, std::vector<std::string>{"remote:127.0.0.2"});
  EXPECT_EQ(settings->getString("player"), "remote-127.0.0.2");
}

TEST_F(PlayerSelectionTest, UnknownAndUpperCaseNamesOnlyPrintAndClearTheLastState) {
  // Names are matched by case: "itunes" is known, "ITUNES" is treated just like the made-up
  // "winamp".
  for (const char* name : {"ITUNES", "winamp"}) {
    // A known value is stored first, so the check at the end can tell that an unknown name did not
    // overwrite it.
    settings->put("player", "mpd");
    poll();
    PlayerPtr before = Brelvox::musicPlayerRemote();
    testing::internal::CaptureStderr();
    app->selectPlayer(name);
    settle();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(std::string("Selected Player: ") + name));
    EXPECT_FALSE(app->getPlayerState());
    EXPECT_EQ(Brelvox::musicPlayerRemote(), before);
    EXPECT_EQ(settings->getString("player"), "mpd");
    EXPECT_TRUE(created.empty());
  }
}

TEST(AudToolLocator, WindowsTakesTheFirstInstalledCopyOnlyWhenNoneIsSet) {
  Settings settings;
  const std::string installed = "c:\\Program Files\\Audacious\\bin\\audtool.exe";
  auto exists = [&](const std::string& p) { return p == installed; };
  locateAudTool(settings, "windows 10", exists);
  EXPECT_EQ(settings.getString("audToolPath"), installed);
  // The exists function answers false for this path, yet it is kept: on Windows a path that is
  // already set wins over an installed copy.
  settings.put("audToolPath", "d:\\tools\\audtool.exe");
  locateAudTool(settings, "windows 10", exists);
  EXPECT_EQ(settings.getString("audToolPath"), "d:\\tools\\audtool.exe");
  Settings none;
  locateAudTool(none, "windows 10", [](const std::string&) { return false; });
  EXPECT_FALSE(none.has("audToolPath"));
}

TEST(AudToolLocator, LinuxPrefersTheSystemToolElseUnpacksAnExecutableCopy) {
  Settings settings;
  settings.put("audToolPath", "/opt/old/audtool");
  // Here the order is the reverse of Windows: the system tool replaces a path that was set before.
  locateAudTool(settings, "linux", [](const std::string& p) { return p == "/usr/bin/audtool"; });
  EXPECT_EQ(settings.getString("audToolPath"), "/usr/bin/audtool");

  if (!QFile::exists(":/audtool")) GTEST_SKIP() << "this build stores no audtool";
  testing::internal::CaptureStderr();
  // The setting still holds /usr/bin/audtool from the call above, but nothing exists now, so a
  // copy is unpacked and its path stored instead.
  locateAudTool(settings, "linux", [](const std::string&) { return false; });
  const std::string path = settings.getString("audToolPath");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Extracted internal audtool: " + path));
  QFileInfo info(QString::fromStdString(path));
  EXPECT_TRUE(info.isExecutable());
  EXPECT_TRUE(info.fileName().startsWith("audtool"));
  QFile stored(":/audtool");
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  EXPECT_EQ(info.size(), stored.size());
  testing::internal::CaptureStderr();
  // This time real files count, except the system tool, so the copy unpacked above is found again
  // and no second one is written.
  locateAudTool(settings, "linux", [](const std::string& p) {
    return p != "/usr/bin/audtool" && QFileInfo::exists(QString::fromStdString(p));
  });
  EXPECT_EQ(settings.getString("audToolPath"), path) << "one copy per run, however often it is chosen";
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Extracted"), std::string::npos);
  // The copy is a real file on the machine running the test, so it is removed here.
  QFile::remove(info.filePath());
}

}  // namespace
}  // namespace brelvox::test

namespace brelvox::test {
namespace {

// No creator is replaced here, so the names lead to the real backends.
class RealBackendSelectionTest : public BrelvoxFixture {};

TEST_F(RealBackendSelectionTest, MpdAndSpotifyNamesMakeTheirBackends) {
  settings->put("mpdPort", 1);  // nothing listens there: the backend reports its error record
  app->selectPlayer("mpd");
  settle();
  EXPECT_TRUE(std::dynamic_pointer_cast<MPDRemote>(Brelvox::musicPlayerRemote()));
  app->selectPlayer("spotify");
  settle();
  EXPECT_TRUE(std::dynamic_pointer_cast<SpotifyRemote>(Brelvox::musicPlayerRemote()));
  EXPECT_TRUE(SpotifyRemote::accessCodeTargetFor(Brelvox::musicPlayerRemote()));
}

}  // namespace
}  // namespace brelvox::test
