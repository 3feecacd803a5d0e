/*
 * Runs MPDRemote's cover loading against a fake MPD server in the same process. A test gives the
 * server a script or a hook, creates the remote through the fixture, starts a load by a poll, by
 * maybeRefreshArtwork or by loadArtworkBlocking, then checks both the artwork shown and the exact
 * requests the server received. Background loads run on the shared TaskRunner, so a result is read
 * only after waitIdle, while gates hold a server answer back to fix the moment at which something
 * else happens. Time comes from a manual clock, so polls and back-offs need no real waiting.
 */
#include <QBuffer>
#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/MPDRemote.h"
#include "api/mpd/ScriptedMpd.h"
#include "platform/images/Images.h"
#include "platform/threads/TaskRunner.h"
#include "support/Wait.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;
using testing::HasSubstr;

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
  // The total size goes into every chunk, while substr cuts the last one short: for an object of
  // 12100 bytes, offset 8192 yields the remaining 3908. An offset past the end would throw.
  return MpdFakeServer::binaryChunk(object.size(), std::string_view(object).substr(test::requestedOffset(request), 8192));
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Tests compare artwork with this by ==, which compares handles and not pixels, so it relies on
// the cache giving the same image for the same path and size.
Artwork diskImage() { return getCachedImage("/disk2.png", "256x256"); }

class MPDArtworkLoaderTest : public testing::Test {
 protected:
  // The settings are a fixture member because the remote is built from a reference to them. A
  // second call in one test would destroy the settings of the first remote.
  std::shared_ptr<MPDRemote> connect(const MpdFakeServer& server) {
    settings = std::make_unique<Settings>(test::mpdSettings(server.port()));
    return std::make_shared<MPDRemote>(*settings, clock.clock(), test::quickTimeouts());
  }
  // Each received line starts with the index of its connection, so the lists compared in the tests
  // also show whether a request went out before or after a reconnect.
  std::vector<std::string> binaryRequests(const MpdFakeServer& server) {
    std::vector<std::string> requests;
    for (const auto& line : server.received())
      if (line.find("readpicture") != std::string::npos || line.find("albumart") != std::string::npos)
        requests.push_back(line);
    return requests;
  }
  // A loader still running could use the clock and settings, which are destroyed right after this.
  // The locals of the test body are already gone here, so tests with background loads also wait
  // for idle themselves.
  void TearDown() override { EXPECT_TRUE(TaskRunner::shared().waitIdle(5000)); }

  test::ManualClock clock;
  test::ScriptedMpd mpd;
  std::unique_ptr<Settings> settings;
};

TEST_F(MPDArtworkLoaderTest, EmbeddedPictureIsLoadedInTheBackgroundScaledAndAlbumartNeverAsked) {
  const std::string red = png(1000, 500, Qt::red);
  // png() ignores the result of save(), so a failed encoding shows up here as an empty string.
  ASSERT_GT(red.size(), 0u);
  // Declared before the server, as are the other locals that hooks capture, so that they are
  // destroyed after it.
  test::Gate gate;
  mpd.setSong({"file: a.flac", "Title: A"});
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (!startsWith(command, "readpicture")) return std::nullopt;
    gate.wait();
    return chunkOf(red, command);
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  // Without this check a missing disk image would let the comparison below pass as null equal to
  // null.
  ASSERT_NE(diskImage(), nullptr);
  // Makes the kept player record too old to be returned again, so the poll asks the server and
  // learns of the song.
  clock.advance(501);
  remote->getPlayerState();
  EXPECT_EQ(remote->getArtwork(), diskImage());  // the poll never waits for the cover
  gate.open();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  Artwork cover = remote->getArtwork();
  ASSERT_NE(cover, diskImage());
  // The 2:1 source comes out square, and the pixel checked is the centre one.
  EXPECT_EQ(cover->size(), QSize(256, 256));
  EXPECT_EQ(cover->pixelColor(128, 128), QColor(Qt::red));
  EXPECT_EQ(remote->getArtwork(), cover);
  clock.advance(501);
  // A fresh poll for the same song must start no second loader; the single request below also
  // shows that the whole PNG fitted in one chunk.
  remote->getPlayerState();
  EXPECT_EQ(TaskRunner::shared().running(), 0);
  EXPECT_EQ(binaryRequests(server), std::vector<std::string>{R"(0 readpicture "a.flac" "0")"});
}

TEST_F(MPDArtworkLoaderTest, AckToReadpictureLeadsStraightToAlbumart) {
  const std::string blue = png(300, 300, Qt::blue);
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    // An ACK is a complete answer, not a broken connection, so albumart follows on connection 0
    // and the connection count stays at 1.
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
  // The first file has no object under either command; the second transfers completely but cannot
  // be decoded. The artwork is read twice to show that the fallback is stable.
  for (const char* file : {"none.flac", "garbage.flac"}) {
    remote->loadArtworkBlocking(file);
    EXPECT_EQ(remote->getArtwork(), diskImage()) << file;
    EXPECT_EQ(remote->getArtwork(), diskImage()) << file;
  }
  // A real cover has to be showing first, or the return to the disk image below would prove
  // nothing.
  remote->loadArtworkBlocking("red.flac");
  ASSERT_NE(remote->getArtwork(), diskImage());
  remote->maybeRefreshArtwork(std::nullopt);
  EXPECT_EQ(remote->getArtwork(), diskImage());
}

TEST_F(MPDArtworkLoaderTest, ConnectionDroppedInsideAChunkIsReopenedOnceAndAskedAgainFromOffsetZero) {
  // The padding takes the object past 8192 bytes, so a complete transfer needs a second chunk.
  const std::string red = png(1000, 500, Qt::red) + std::string(12000, '\0');  // trailing bytes do not hurt PNG
  ASSERT_GT(red.size(), 8192u);
  // The first script serves connection 0 and the second serves connection 1.
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
                          peer.greet();
                          while (auto line = peer.readLine()) {
                            if (startsWith(*line, "readpicture")) {
                              // Announces 8192 bytes but sends 3000; returning then ends the
                              // script and drops the connection in the middle of the chunk.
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
  // Connection 1 starts again at offset 0, so the 3000 bytes already read are not reused.
  EXPECT_EQ(binaryRequests(server),
            (std::vector<std::string>{R"(0 readpicture "a.flac" "0")", R"(1 readpicture "a.flac" "0")",
                                      R"(1 readpicture "a.flac" "8192")"}));
}

TEST_F(MPDArtworkLoaderTest, AFailedCoverShowsThePlaceholderAndIsAskedAgainOnlyAfterABackOffThatDoubles) {
  const std::string blue = png(300, 300, Qt::blue);
  const std::string green = png(300, 300, Qt::green);
  // Atomic because the test thread writes it while the server's thread reads it.
  std::atomic<bool> broken{false};
  auto script = [&](FakeMpdPeer& peer) {
    peer.greet();
    while (auto line = peer.readLine()) {
      if (broken && startsWith(*line, "readpicture")) {
        // Five of the 900 announced bytes are sent, which gives the 895 missing bytes expected in
        // the log.
        peer.send("size: 900\nbinary: 900\nshort");
        return;
      }
      const bool isB = line->find("\"b.flac\"") != std::string::npos;
      peer.send(startsWith(*line, "readpicture") ? chunkOf(isB ? blue : green, *line) : MpdFakeServer::reply({}));
    }
  };
  MpdFakeServer server({script});
  auto remote = connect(server);
  remote->loadArtworkBlocking("b.flac");
  ASSERT_EQ(remote->getArtwork()->pixelColor(10, 10), QColor(Qt::blue));
  broken = true;
  // Waits for idle before counting, so a load just started is included. Only requests at offset 0
  // count, which makes this a number of transfers begun and not of chunks.
  auto attempts = [&] {
    EXPECT_TRUE(TaskRunner::shared().waitIdle(5000));
    auto requests = binaryRequests(server);
    return std::count_if(requests.begin(), requests.end(),
                         [](const std::string& r) { return r.find(R"(readpicture "c.flac" "0")") != std::string::npos; });
  };
  testing::internal::CaptureStderr();
  remote->maybeRefreshArtwork("c.flac");
  EXPECT_EQ(attempts(), 2) << "the transfer and its one reopen";
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("EOF during binary read, missing 895 bytes"));
  EXPECT_EQ(remote->getArtwork(), diskImage()) << "the song before's cover is not shown for this one";
  // Each failure doubles the wait before the next attempt; the polls between ask nothing.
  long expected = 2;
  // Each round polls 1 ms before the wait is over, when the count must not move, then exactly at
  // its end, when it rises by one: 2 to 3, 3 to 4, 4 to 5.
  for (int64_t wait : {MPDRemote::kCoverRetryMs, 2 * MPDRemote::kCoverRetryMs, 4 * MPDRemote::kCoverRetryMs}) {
    testing::internal::CaptureStderr();
    clock.advance(wait - 1);
    remote->maybeRefreshArtwork("c.flac");
    EXPECT_EQ(attempts(), expected) << wait;
    // Repaired only after the early poll, so the last attempt is the one that succeeds and brings
    // the green cover.
    if (wait == 4 * MPDRemote::kCoverRetryMs) broken = false;
    clock.advance(1);
    remote->maybeRefreshArtwork("c.flac");
    EXPECT_EQ(attempts(), ++expected) << wait << ": once, on the connection opened again";
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(remote->getArtwork()->pixelColor(10, 10), QColor(Qt::green));
}

TEST_F(MPDArtworkLoaderTest, OneTransferAtATimeOnlyForTheSongPlayingAndNoneKeptForASongGone) {
  // Two chunks each (trailing bytes do not hurt PNG), so that a song change can come between them.
  const std::string red = png(100, 100, Qt::red) + std::string(12000, '\0');
  const std::string blue = png(100, 100, Qt::blue) + std::string(12000, '\0');
  // One gate for each chunk of a.flac, so the song can be changed before either of them arrives.
  test::Gate firstChunk, lastChunk;
  std::atomic<bool> released{false};
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (!startsWith(command, "readpicture")) return std::nullopt;
    if (command.find("\"a.flac\"") == std::string::npos) return chunkOf(blue, command);
    if (!released) (test::requestedOffset(command) == 0 ? firstChunk : lastChunk).wait();
    return chunkOf(red, command);
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server);
  // Waiting for the request to reach the server ensures that the loader is inside the transfer
  // before the song changes.
  auto requestsReach = [&](size_t requests) {
    return test::waitFor([&] { return binaryRequests(server).size() == requests; });
  };
  remote->maybeRefreshArtwork("a.flac");
  ASSERT_TRUE(requestsReach(1));
  // Repeating a.flac must not start a second loader, and of the songs after it only the last,
  // d.flac, is still wanted when the loader gets on.
  for (const char* song : {"a.flac", "b.flac", "c.flac", "d.flac"}) remote->maybeRefreshArtwork(song);
  EXPECT_EQ(TaskRunner::shared().running(), 1);
  firstChunk.open();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_EQ(binaryRequests(server), (std::vector<std::string>{R"(0 readpicture "a.flac" "0")",
                                                               R"(0 readpicture "d.flac" "0")",
                                                               R"(0 readpicture "d.flac" "8192")"}))
      << "the song skipped mid-transfer is not read to its end, those skipped before are not read at all";
  EXPECT_EQ(remote->getArtwork()->pixelColor(10, 10), QColor(Qt::blue));

  // A whole cover that arrives once its song is gone is neither shown nor kept.
  remote->maybeRefreshArtwork("a.flac");
  // Three requests came before; a.flac now adds offset 0, whose gate is already open, and offset
  // 8192, which is held.
  ASSERT_TRUE(requestsReach(5));
  remote->maybeRefreshArtwork("d.flac");
  lastChunk.open();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_EQ(remote->getArtwork()->pixelColor(10, 10), QColor(Qt::blue));
  released = true;
  remote->maybeRefreshArtwork("a.flac");
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_EQ(remote->getArtwork()->pixelColor(10, 10), QColor(Qt::red));
  // Five requests so far plus two for a.flac, fetched anew because its late cover was dropped.
  // Going back to d.flac cost none.
  EXPECT_EQ(binaryRequests(server).size(), 7u);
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
  // The connection's own "status" and then readpicture: the loader is now held at the gate.
  ASSERT_TRUE(server.waitForReceived(2, 2000));
  std::weak_ptr<MPDRemote> watched = remote;
  remote.reset();
  // The test has given up its only strong reference, so the running loader must hold one; once it
  // finishes, the remote is destroyed.
  EXPECT_FALSE(watched.expired());
  gate.open();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_TRUE(watched.expired());
  // The albumart request follows the empty readpicture answer, so it was sent after the test had
  // released the remote.
  EXPECT_EQ(binaryRequests(server).back(), R"(0 albumart "a.flac" "0")");
}

}  // namespace
}  // namespace brelvox
