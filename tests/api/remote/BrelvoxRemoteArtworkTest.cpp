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
  app.player->setArtwork(solid(Qt::blue));
  EXPECT_EQ(remote->getArtwork(), first);  // the same song: the same image, not fetched again

  poll({{"artist", "A B"}, {"title", "D"}});
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "D"; }));
  Artwork second = remote->getArtwork();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->pixelColor(10, 10), QColor(Qt::blue));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string base = "http://127.0.0.2:" + std::to_string(port) + "/artwork.png?rnd=";
  EXPECT_THAT(err, HasSubstr("Fetching Art: " + base + "A+B+C\n"));
  EXPECT_THAT(err, HasSubstr("Fetching Art: " + base + "A+B+D\n"));
}

// The other instance is this program itself: its artwork path asks its current player, this backend.
class SelfApplication : public test::FakeApplication {
 public:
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
  std::shared_ptr<BrelvoxRemote> remote;
  {
    std::lock_guard selecting(host.selection);
    remote = std::make_shared<BrelvoxRemote>(settings, host, "127.0.0.1", options);
    host.current.set(remote);
  }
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
    auto state = remote->getPlayerState();
    return state && server.sessionCount() == 1 && state->contains("transportControl");
  }));
}

}  // namespace
}  // namespace brelvox
