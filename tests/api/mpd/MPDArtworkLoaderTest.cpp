/*
 * Checks how an MPDRemote gets the cover of a song from a scripted server: it asks readpicture
 * first, then albumart, scales what it gets and otherwise shows the shared disk image. A poll or
 * maybeRefreshArtwork loads on the shared TaskRunner, so tests wait for the runner to be idle
 * before they look at the result, while loadArtworkBlocking has it in place on return. A gate
 * inside a server reply holds a transfer open, so that the state during a load can be checked.
 */
#include <QBuffer>
#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/MPDRemote.h"
#include "api/mpd/ScriptedMpd.h"
#include "platform/images/Images.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;
using testing::HasSubstr;

// PNG is lossless and the picture has one colour, so a pixel read from the loaded cover can be
// compared exactly with the colour given here, even after scaling.
std::string png(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// The reply to one "readpicture" or "albumart" request for an object, in chunks of at most 8192 bytes.
std::string chunkOf(const std::string& object, const std::string& request) {
  // Each reply announces the size of the whole object but carries only the piece at the requested
  // offset. For 13000 bytes and offset 8192 that is "size 13000" with the remaining 4808 bytes, as
  // substr stops at the end.
  return MpdFakeServer::binaryChunk(object.size(), std::string_view(object).substr(test::requestedOffset(request), 8192));
}

// With a start position of 0, rfind can match only at the very beginning and does not search the
// rest of the string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Tests compare this directly with getArtwork(), which relies on the cache handing out the same
// image for the same name and size.
Artwork diskImage() { return getCachedImage("/disk2.png", "256x256"); }

class MPDArtworkLoaderTest : public testing::Test {
 protected:
  std::shared_ptr<MPDRemote> connect(const MpdFakeServer& server) {
    // The settings are kept in the fixture so that they outlive this function and remain there
    // while background loaders work. A second connect in one test would replace them.
    settings = std::make_unique<Settings>(test::mpdSettings(server.port()));
    return std::make_shared<MPDRemote>(*settings, clock.clock(), test::quickTimeouts());
  }
  std::vector<std::string> binaryRequests(const MpdFakeServer& server) {
    // Received lines begin with the number of the connection they came in on, so "1 readpicture"
    // shows that the client had reconnected.
    std::vector<std::string> requests;
    for (const auto& line : server.received())
      if (line.find("readpicture") != std::string::npos || line.find("albumart") != std::string::npos)
        requests.push_back(line);
    return requests;
  }
  // The runner is shared between tests, so a load left over would disturb the next one. This runs
  // before the fixture's members are destroyed, so clock and settings still exist while a late
  // loader finishes.
  void TearDown() override { EXPECT_TRUE(TaskRunner::shared().waitIdle(5000)); }

  test::ManualClock clock;
  test::ScriptedMpd mpd;
  std::unique_ptr<Settings> settings;
};

TEST_F(MPDArtworkLoaderTest, EmbeddedPictureIsLoadedInTheBackgroundScaledAndAlbumartNeverAsked) {
  const std::string red = png(1000, 500, Qt::red);
  ASSERT_GT(red.size(), 0u);
  // The hook refers to gate and red on the server's side, so both are declared before the server
  // and outlive it.
  test::Gate gate;
  mpd.setSong({"file: a.flac", "Title: A"});
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    // nullopt leaves the command to the normal reply of the scripted server.
    if (!startsWith(command, "readpicture")) return std::nullopt;
    gate.wait();
    return chunkOf(red, command);
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  // If the disk image failed to load, the comparisons below could pass with null on both sides.
  ASSERT_NE(diskImage(), nullptr);
  clock.advance(501);
  remote->getPlayerState();
  EXPECT_EQ(remote->getArtwork(), diskImage());  // the poll never waits for the cover
  gate.open();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  Artwork cover = remote->getArtwork();
  ASSERT_NE(cover, diskImage());
  // The source is twice as wide as high, yet the cover has the full square size.
  EXPECT_EQ(cover->size(), QSize(256, 256));
  EXPECT_EQ(cover->pixelColor(128, 128), QColor(Qt::red));
  EXPECT_EQ(remote->getArtwork(), cover);
  clock.advance(501);
  remote->getPlayerState();
  EXPECT_EQ(TaskRunner::shared().running(), 0);
  // A single request shows that albumart was not asked after a hit, that the second poll of the
  // same song loaded nothing and that this picture fits in one chunk.
  EXPECT_EQ(binaryRequests(server), std::vector<std::string>{R"(0 readpicture "a.flac" "0")"});
}

TEST_F(MPDArtworkLoaderTest, AckToReadpictureLeadsStraightToAlbumart) {
  const std::string blue = png(300, 300, Qt::blue);
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (startsWith(command, "readpicture")) return "ACK [50@0] {readpicture} No file exists\n";
    if (startsWith(command, "albumart")) return chunkOf(blue, command);
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  remote->loadArtworkBlocking("b.flac");
  EXPECT_EQ(remote->getArtwork()->pixelColor(10, 10), QColor(Qt::blue));
  EXPECT_EQ(binaryRequests(server),
            (std::vector<std::string>{R"(0 readpicture "b.flac" "0")", R"(0 albumart "b.flac" "0")"}));
  // The ACK did not cost the connection: albumart went out on the same one.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(MPDArtworkLoaderTest, NoCoverOrNoImageOrNoFileGivesTheSharedDiskImage) {
  const std::string red = png(20, 20, Qt::red);
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (!startsWith(command, "readpicture")) return std::nullopt;  // "OK" alone: no object
    if (command.find("\"garbage.flac\"") != std::string::npos) return chunkOf("this is not an image", command);
    if (command.find("\"red.flac\"") != std::string::npos) return chunkOf(red, command);
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  for (const char* file : {"none.flac", "garbage.flac"}) {
    remote->loadArtworkBlocking(file);
    EXPECT_EQ(remote->getArtwork(), diskImage()) << file;
    EXPECT_EQ(remote->getArtwork(), diskImage()) << file;
  }
  // A real cover is put in place first, so that the return to the disk image is visible. There is
  // no wait after maybeRefreshArtwork(std::nullopt), so it must take effect before it returns.
  remote->loadArtworkBlocking("red.flac");
  ASSERT_NE(remote->getArtwork(), diskImage());
  remote->maybeRefreshArtwork(std::nullopt);
  EXPECT_EQ(remote->getArtwork(), diskImage());
}

TEST_F(MPDArtworkLoaderTest, ConnectionDroppedInsideAChunkIsReopenedOnceAndAskedAgainFromOffsetZero) {
  const std::string red = png(1000, 500, Qt::red) + std::string(12000, '\0');  // trailing bytes do not hurt PNG
  ASSERT_GT(red.size(), 8192u);
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
                          peer.greet();
                          while (auto line = peer.readLine()) {
                            if (startsWith(*line, "readpicture")) {
                              // 8192 bytes are promised but 3000 sent, and returning ends the
                              // connection. The client has to throw the partial chunk away,
                              // because the second connection is asked from offset 0 again.
                              peer.send("size: " + std::to_string(red.size()) + "\nbinary: 8192\n" + red.substr(0, 3000));
                              return;
                            }
                            peer.send(MpdFakeServer::reply({}));
                          }
                        },
                        [&](FakeMpdPeer& peer) {
                          peer.greet();
                          peer.answer([&](const std::string& command) { return chunkOf(red, command); });
                        }});
  auto remote = connect(server);
  remote->loadArtworkBlocking("a.flac");
  EXPECT_EQ(remote->getArtwork()->pixelColor(0, 0), QColor(Qt::red));
  EXPECT_EQ(binaryRequests(server),
            (std::vector<std::string>{R"(0 readpicture "a.flac" "0")", R"(1 readpicture "a.flac" "0")",
                                      R"(1 readpicture "a.flac" "8192")"}));
}

TEST_F(MPDArtworkLoaderTest, ServerGoneDuringTheTransferKeepsThePreviousCoverAndTriesAgainLater) {
  const std::string blue = png(300, 300, Qt::blue);
  // Atomic because the test changes it while the server's thread reads it.
  std::atomic<bool> broken{false};
  auto script = [&](FakeMpdPeer& peer) {
    peer.greet();
    while (auto line = peer.readLine()) {
      if (broken && startsWith(*line, "readpicture")) {
        // 900 bytes are announced and the 5 of "short" are sent, which gives the 895 missing bytes
        // in the expected message.
        peer.send("size: 900\nbinary: 900\nshort");
        return;
      }
      peer.send(startsWith(*line, "readpicture") ? chunkOf(blue, *line) : MpdFakeServer::reply({}));
    }
  };
  MpdFakeServer server({script});
  auto remote = connect(server);
  remote->loadArtworkBlocking("b.flac");
  Artwork previous = remote->getArtwork();
  ASSERT_NE(previous, diskImage());
  broken = true;
  testing::internal::CaptureStderr();
  remote->maybeRefreshArtwork("c.flac");
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("EOF during binary read, missing 895 bytes"));
  EXPECT_EQ(remote->getArtwork(), previous);
  broken = false;
  // The same song is asked for again and does load this time, so a failed load must not count as
  // done for its song.
  remote->maybeRefreshArtwork("c.flac");
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_NE(remote->getArtwork(), previous);
}

TEST_F(MPDArtworkLoaderTest, OneLoaderPerSongAndANewOneWhenTheSongChangesDuringALoad) {
  test::Gate gate;
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (command.find("\"a.flac\"") != std::string::npos) gate.wait();
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  remote->maybeRefreshArtwork("a.flac");
  // Waits until the first loader's traffic has reached the server, so that the next calls meet a
  // load under way.
  ASSERT_TRUE(server.waitForReceived(2, 2000));
  remote->maybeRefreshArtwork("a.flac");
  remote->maybeRefreshArtwork("b.flac");
  // One loader for each song; the repeated a.flac started none. The count is steady because the
  // gate blocks the connection that b.flac needs too.
  EXPECT_EQ(TaskRunner::shared().running(), 2);
  gate.open();
  // Which of the two ends last is open (the transfers interleave on the lock), so the shown cover may
  // be either song's; the next poll would correct it.
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  auto requests = binaryRequests(server);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), R"(0 readpicture "a.flac" "0")"), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), R"(0 readpicture "b.flac" "0")"), 1);
}

TEST_F(MPDArtworkLoaderTest, ALoaderOutlivesTheReleasedBackendAndFinishesOnIt) {
  test::Gate gate;
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (startsWith(command, "readpicture")) gate.wait();
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  remote->maybeRefreshArtwork("a.flac");
  ASSERT_TRUE(server.waitForReceived(2, 2000));
  std::weak_ptr<MPDRemote> watched = remote;
  remote.reset();
  // The loader holds a reference of its own, so the remote lives on after the test has let go of
  // it and is released once the loader ends.
  EXPECT_FALSE(watched.expired());
  gate.open();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_TRUE(watched.expired());
  // The albumart request followed the empty readpicture reply, so the loader went through its
  // remaining step after the reset.
  EXPECT_EQ(binaryRequests(server).back(), R"(0 albumart "a.flac" "0")");
}

}  // namespace
}  // namespace brelvox
