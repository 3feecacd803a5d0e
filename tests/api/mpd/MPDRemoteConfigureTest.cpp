/*
 * Drives configure() through its real modal dialogs and checks both the stored settings and the
 * lines that reach a fake server. A timer answers each dialog from inside the event loop that the
 * dialog itself runs, since configure() blocks the test thread meanwhile. Received lines carry the
 * number of their connection, so "0 status" and "1 status" tell the first connection from the
 * reconnect. That reconnect runs as a task after the dialogs, which is why the tests wait for
 * lines before comparing them.
 */
#include <future>

#include <QApplication>
#include <QInputDialog>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/MPDRemote.h"
#include "api/mpd/ScriptedMpd.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;

// Answers the input dialogs as they open, in order: a text to accept, or nullopt to cancel. Keeps what
// each dialog showed.
class DialogAnswerer {
 public:
  struct Shown {
    std::string label, prefill;
    QLineEdit::EchoMode echo;
  };

  // The timer fires only while an event loop runs, which here means while a dialog is open. The
  // answerer must therefore exist before configure() is called and stay alive until it returns.
  explicit DialogAnswerer(std::vector<std::optional<QString>> answers) : answers_(std::move(answers)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { answerOpenDialog(); });
    timer_.start(5);
  }

  const std::vector<Shown>& shown() const { return shown_; }

 private:
  void answerOpenDialog() {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    // The timer can fire again while the same dialog is still the active one. The property marks
    // it as handled, so one dialog never uses up two answers.
    if (!dialog || !dialog->isVisible() || dialog->property("answered").toBool()) return;
    dialog->setProperty("answered", true);
    // Recorded before setTextValue, which would otherwise overwrite the prefilled text that the
    // tests compare.
    shown_.push_back({dialog->labelText().toStdString(), dialog->textValue().toStdString(), dialog->textEchoMode()});
    const size_t index = shown_.size() - 1;
    // A dialog beyond the end of the list is cancelled like a nullopt entry, so an unexpected
    // extra dialog shows up in shown() instead of blocking the test.
    if (index < answers_.size() && answers_[index]) {
      dialog->setTextValue(*answers_[index]);
      dialog->accept();
    } else {
      dialog->reject();
    }
  }

  std::vector<std::optional<QString>> answers_;
  std::vector<Shown> shown_;
  QTimer timer_;
};

class MPDRemoteConfigureTest : public testing::Test {
 protected:
  // The server comes first because the settings need its port. The old password must be stored
  // before the remote is built, since the constructor already connects and logs in.
  void SetUp() override {
    server = std::make_unique<MpdFakeServer>(std::vector<MpdFakeServer::Script>{mpd.script()});
    settings = std::make_unique<Settings>(test::mpdSettings(server->port()));
    settings->put("mpdPassword", "old");
    remote = std::make_shared<MPDRemote>(*settings, clock.clock(), test::quickTimeouts());
  }
  // The reconnect after the dialogs runs as a one-shot task that reads the clock and the settings.
  void TearDown() override { EXPECT_TRUE(TaskRunner::shared().waitIdle(5000)); }

  // Members are destroyed in reverse order: the remote goes before the settings and clock it
  // reads, and the server before the script it runs.
  test::ManualClock clock;
  test::ScriptedMpd mpd;
  std::unique_ptr<MpdFakeServer> server;
  std::unique_ptr<Settings> settings;
  std::shared_ptr<MPDRemote> remote;
  QWidget parent;
};

TEST_F(MPDRemoteConfigureTest, ThreeDialogsStoreTheAnswersAndReconnect) {
  DialogAnswerer answerer({QString("localhost"), QString::number(server->port()), QString("new pw")});
  remote->configure(&parent);
  ASSERT_EQ(answerer.shown().size(), 3u);
  EXPECT_EQ(answerer.shown()[0].label, "Enter Hostname or IP of MPD Server");
  EXPECT_EQ(answerer.shown()[0].prefill, "127.0.0.1");
  EXPECT_EQ(answerer.shown()[1].label, "Enter port of MPD Server (leave default if unsure)");
  EXPECT_EQ(answerer.shown()[1].prefill, std::to_string(server->port()));
  EXPECT_EQ(answerer.shown()[2].label, "Enter Password for MPD Server");
  EXPECT_EQ(answerer.shown()[2].prefill, "old");
  EXPECT_EQ(answerer.shown()[2].echo, QLineEdit::Password);
  EXPECT_EQ(settings->get("mpdServer"), "localhost");
  EXPECT_EQ(settings->get("mpdPort"), server->port());
  EXPECT_EQ(settings->get("mpdPassword"), "new pw");
  // Four lines are two per connection, a password and a status. The second pair arrives some time
  // after configure() has returned.
  ASSERT_TRUE(server->waitForReceived(4, 2000));
  EXPECT_EQ(server->received(), (std::vector<std::string>{R"(0 password "old")", "0 status",
                                                           R"(1 password "new pw")", "1 status"}));
}

TEST_F(MPDRemoteConfigureTest, CancelKeepsTheServerAndRemovesThePassword) {
  // Cancelling means different things: for host and port it keeps the stored value, for the
  // password it removes it. The new connection therefore sends its status with no password line
  // before it, three lines in total.
  DialogAnswerer answerer({std::nullopt, std::nullopt, std::nullopt});
  remote->configure(&parent);
  EXPECT_EQ(answerer.shown().size(), 3u);
  EXPECT_EQ(settings->get("mpdServer"), "127.0.0.1");
  EXPECT_EQ(settings->get("mpdPort"), server->port());
  EXPECT_FALSE(settings->has("mpdPassword"));
  ASSERT_TRUE(server->waitForReceived(3, 2000));
  EXPECT_EQ(server->received().back(), "1 status");
}

TEST_F(MPDRemoteConfigureTest, APortThatIsNoNumberEndsTheConfiguration) {
  // The host is stored as soon as its dialog is accepted, so it changes even though the port then
  // fails. A leading space is enough to reject " 6600". The password dialog is not reached and no
  // new connection is made.
  for (const char* port : {"66a0", " 6600", ""}) {
    DialogAnswerer answerer({QString("127.0.0.2"), QString(port)});
    remote->configure(&parent);
    EXPECT_EQ(answerer.shown().size(), 2u) << port;
    EXPECT_EQ(settings->get("mpdServer"), "127.0.0.2");
    EXPECT_EQ(settings->get("mpdPort"), server->port());
    EXPECT_EQ(settings->get("mpdPassword"), "old");
    EXPECT_EQ(server->connections(), 1) << port;
  }
}

TEST_F(MPDRemoteConfigureTest, ReconnectingWaitsForAnExchangeStillRunningOnTheOldConnection) {
  // The first connection takes 300 ms to answer "next", which leaves time to reconfigure while
  // that exchange is still running. The second connection uses the normal script.
  MpdFakeServer slow({[](FakeMpdPeer& peer) {
                        peer.greet();
                        peer.answer([&](const std::string& command) {
                          if (command == "next") peer.delay(300);
                          return std::string("OK\n");
                        });
                      },
                      mpd.script()});
  settings->put("mpdPort", slow.port());
  settings->remove("mpdPassword");
  auto backend = std::make_shared<MPDRemote>(*settings, clock.clock(), test::quickTimeouts());
  std::thread commander([backend] { backend->next(); });
  // The second line received is "next", so from here on the command is known to be in flight.
  ASSERT_TRUE(slow.waitForReceived(2, 2000));
  DialogAnswerer answerer({QString("127.0.0.1"), QString::number(slow.port()), QString("")});
  testing::internal::CaptureStderr();
  backend->configure(&parent);
  commander.join();
  ASSERT_TRUE(slow.waitForReceived(3, 2000));
  // Cutting the old connection early would make the command fail and print its name, or send it
  // again as "1 next". Neither may happen.
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(testing::HasSubstr("MPDRemote next")));
  EXPECT_EQ(slow.received(), (std::vector<std::string>{"0 status", "0 next", "1 status"}));
}

TEST_F(MPDRemoteConfigureTest, TheDialogsReturnBeforeTheNewServerHasAnswered) {
  std::promise<void> greet;
  // A shared_future can be copied, so the script can hold its own copy by value.
  std::shared_future<void> greeting = greet.get_future().share();
  MpdFakeServer late({[greeting](FakeMpdPeer& peer) {
    greeting.wait();
    peer.greet();
    peer.answer([](const std::string&) { return std::string("OK\n"); });
  }});
  DialogAnswerer answerer({QString("127.0.0.1"), QString::number(late.port()), QString("")});
  remote->configure(&parent);
  // The greeting is still held back here, so configure() has returned without any answer from the
  // new server. Only set_value() below lets the connection proceed.
  EXPECT_EQ(late.received().size(), 0u) << "configure waited for the server";
  greet.set_value();
  EXPECT_TRUE(late.waitForReceived(1, 2000));
  EXPECT_EQ(late.received(), std::vector<std::string>{"0 status"});
}

}  // namespace
}  // namespace brelvox
