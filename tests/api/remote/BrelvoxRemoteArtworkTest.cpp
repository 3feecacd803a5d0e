#include <QApplication>
#include <QInputDialog>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/remote/BrelvoxRemote.h"
#include "api/remote/RemoteFixture.h"

namespace brelvox {
namespace {

using testing::HasSubstr;

class BrelvoxRemoteArtworkTest : public test::RemoteFixture {};

Artwork solid(QColor color) {
  // The source is not square, so the 256 by 256 size the tests expect shows that the cover was
  // really rescaled on its way.
  QImage image(300, 200, QImage::Format_ARGB32);
  image.fill(color);
  return std::make_shared<const QImage>(image);
}

TEST_F(BrelvoxRemoteArtworkTest, CoverIsFetchedOncePerSongFromTheHostsArtworkPath) {
  app.player->setArtwork(solid(Qt::red));
  poll({{"artist", "A B"}, {"title", "C"}});
  forHost("127.0.0.2");
  ASSERT_TRUE(connected());
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("title"); }));
  testing::internal::CaptureStderr();
  Artwork first = remote->getArtwork();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), QSize(256, 256));
  EXPECT_EQ(first->pixelColor(10, 10), QColor(Qt::red));
  // The served cover turns blue while the song stays the same, so a second fetch would produce a
  // different image object and fail the next check.
  app.player->setArtwork(solid(Qt::blue));
  EXPECT_EQ(remote->getArtwork(), first);  // the same song: the same image, not fetched again

  poll({{"artist", "A B"}, {"title", "D"}});
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "D"; }));
  Artwork second = remote->getArtwork();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->pixelColor(10, 10), QColor(Qt::blue));
  const std::string err = testing::internal::GetCapturedStderr();
  // The cover address joins artist and title, with blanks turned into plus signs: artist "A B" and
  // title "C" give "A+B+C".
  const std::string base = "http://127.0.0.2:" + std::to_string(port) + "/artwork.png?rnd=";
  EXPECT_THAT(err, HasSubstr("Fetching Art: " + base + "A+B+C\n"));
  EXPECT_THAT(err, HasSubstr("Fetching Art: " + base + "A+B+D\n"));
}

// Another instance whose cover path answers what the test gives it.
class ScriptedCoverApplication : public test::FakeApplication {
 public:
  Artwork getArtwork() override {
    ++asked;
    std::function<Artwork()> answer;
    {
      std::lock_guard lock(mutex);
      answer = serve;
    }
    return answer ? answer() : nullptr;
  }
  void serveWith(std::function<Artwork()> answer) {
    std::lock_guard lock(mutex);
    serve = std::move(answer);
  }
  std::atomic<int> asked{0};

 private:
  std::mutex mutex;
  std::function<Artwork()> serve;
};

// The other instance stamps each cover it hands out. Its title may change before its cover does, and
// it may move on while it answers; a cover is kept only for the stamp it was fetched under, so no song
// keeps the cover of another for good, not even when it is played again.
TEST(BrelvoxRemoteStampedCover, ACoverIsKeptOnlyForTheStampItWasFetchedFor) {
  ScriptedCoverApplication app;
  WebServer server(app, 0);
  server.setState(true);
  test::RemoteTestHost host;
  Settings settings;
  BrelvoxRemoteOptions options;
  options.port = server.port();
  options.startUpDelayMs = 20;
  std::shared_ptr<BrelvoxRemote> remote = test::selectBackend(host, settings, "127.0.0.2", options);
  auto message = [](int64_t stamp, const std::string& title) {
    return Json{{"artist", "Ann"}, {"title", title}, {"playerState", 1}, {"volume", 50}, {"artworkStamp", stamp}};
  };
  auto arrived = [&](int64_t stamp, const std::string& title) {
    return test::waitFor([&] {
      auto state = remote->getPlayerState();
      return state && state->value("artworkStamp", int64_t{0}) == stamp && state->value("title", "") == title;
    });
  };
  auto send = [&](int64_t stamp, const std::string& title) {
    server.broadcastJSONObject(message(stamp, title));
    return arrived(stamp, title);
  };
  Artwork red = solid(Qt::red), blue = solid(Qt::blue), green = solid(Qt::green);
  ASSERT_TRUE(test::waitFor([&] { return server.sessionCount() == 1 && remote->getPlayerState(); }));

  testing::internal::CaptureStderr();
  app.serveWith([&] { return red; });
  ASSERT_TRUE(send(1, "One"));
  Artwork first = remote->getArtwork();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pixelColor(10, 10), QColor(Qt::red));
  // A new title under the same stamp: the cover that stamp names, not fetched again.
  ASSERT_TRUE(send(1, "Two"));
  EXPECT_EQ(remote->getArtwork(), first);
  EXPECT_EQ(app.asked.load(), 1);

  // The other instance moves on to the next song while it answers: the answer may be either song's.
  app.serveWith([&] {
    server.broadcastJSONObject(message(3, "Four"));
    arrived(3, "Four");
    return blue;
  });
  ASSERT_TRUE(send(2, "Three"));
  EXPECT_EQ(remote->getArtwork(), nullptr);
  app.serveWith([&] { return green; });
  Artwork fourth = remote->getArtwork();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->pixelColor(10, 10), QColor(Qt::green));
  EXPECT_EQ(remote->getArtwork(), fourth);

  // The first song again, under a stamp of its own.
  app.serveWith([&] { return red; });
  ASSERT_TRUE(send(4, "One"));
  Artwork again = remote->getArtwork();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixelColor(10, 10), QColor(Qt::red));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              HasSubstr("Fetching Art: http://127.0.0.2:" + std::to_string(server.port()) + "/artwork.png?rnd=4\n"));
  host.current.set(nullptr);
  remote.reset();
  EXPECT_TRUE(TaskRunner::shared().waitIdle(5000));
}

// The other instance is this program itself: its artwork path asks its current player, this backend.
class SelfApplication : public test::FakeApplication {
 public:
  // Reads the current player at each request, because the backend is created only after the server
  // has started.
  Artwork getArtwork() override {
    auto player = current ? current() : nullptr;
    return player ? player->getArtwork() : nullptr;
  }
  std::function<PlayerPtr()> current;
};

TEST(BrelvoxRemoteSelfHost, ACoverRequestToThisProgramDoesNotWaitOnItself) {
  SelfApplication app;
  WebServer server(app, 0);
  server.setState(true);
  test::RemoteTestHost host;
  app.current = [&] { return host.currentPlayer(); };
  app.setLastState(Json{{"artist", "Me"}, {"title", "Myself"}});
  Settings settings;
  BrelvoxRemoteOptions options;
  options.port = server.port();
  options.startUpDelayMs = 20;
  options.keepAliveIntervalMs = 150;
  std::shared_ptr<BrelvoxRemote> remote = test::selectBackend(host, settings, "127.0.0.1", options);
  ASSERT_TRUE(test::waitFor([&] { return remote->getPlayerState() && remote->getPlayerState()->contains("title"); }));
  // The inner request finds the fetch in progress and gets no cover, so the program's default cover
  // comes back (a request that waited would run into the HTTP client's time-out and give nothing).
  Artwork art = remote->getArtwork();
  ASSERT_TRUE(art);
  EXPECT_EQ(art->size(), QSize(256, 256));
  EXPECT_EQ(remote->getArtwork(), art);
  host.current.set(nullptr);
  remote.reset();
  EXPECT_TRUE(TaskRunner::shared().waitIdle(5000));
}

// Answers the host dialog once it opens with answer (nullopt: cancel); keeps what it showed.
void answerHostDialog(std::optional<QString> answer, std::string& label, std::string& prefill) {
  // configure blocks in the dialog's own event loop, so the answer must be scheduled before the
  // call and runs inside it. The two strings are captured by reference and must outlive the timer.
  // When no input dialog is open after 10 ms, they stay as they were.
  QTimer::singleShot(10, [answer, &label, &prefill] {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    label = dialog->labelText().toStdString();
    prefill = dialog->textValue().toStdString();
    if (answer) {
      dialog->setTextValue(*answer);
      dialog->accept();
    } else {
      dialog->reject();
    }
  });
}

TEST_F(BrelvoxRemoteArtworkTest, ConfigureStoresTheHostAndConnectsToIt) {
  select(quick());
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "Configure Target Host"; }));
  std::string label, prefill;
  answerHostDialog(std::nullopt, label, prefill);
  remote->configure(nullptr);
  EXPECT_EQ(label, "Enter Hostname or IP of Brelvox Server");
  EXPECT_EQ(prefill, "127.0.0.1");
  EXPECT_FALSE(settings.has("brelvoxRemoteServer"));

  answerHostDialog(QString(" 127.0.0.2 "), label, prefill);
  remote->configure(nullptr);
  EXPECT_EQ(settings.get("brelvoxRemoteServer"), "127.0.0.2");
  EXPECT_EQ(remote->eventsUrl(), "ws://127.0.0.2:" + std::to_string(port) + "/events/");
  EXPECT_TRUE(connected());
}

TEST_F(BrelvoxRemoteArtworkTest, ConfigureOfAPeerBackendLeavesTheSharedSettingsAlone) {
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  std::string label, prefill;
  answerHostDialog(QString("127.0.0.2"), label, prefill);
  remote->configure(nullptr);
  EXPECT_FALSE(settings.has("brelvoxRemoteServer"));
  EXPECT_EQ(remote->eventsUrl(), "ws://127.0.0.2:" + std::to_string(port) + "/events/");
  // The old connection is closed and a new one opened to the new host.
  ASSERT_TRUE(test::waitFor([&] {
    // A moment with both connections open would count two sessions, so the wait ends only once the
    // old one is gone.
    auto state = remote->getPlayerState();
    return state && server.sessionCount() == 1 && state->contains("transportControl");
  }));
}

}  // namespace
}  // namespace brelvox
