// The MPD backend against a real mpd whose songs carry covers of 13.5 MB, as a user holding Next or a
// server that stops answering in the middle of one meets them.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/mpd/MPDRemote.h"
#include "api/mpd/ScriptedMpd.h"
#include "platform/images/Images.h"
#include "platform/threads/TaskRunner.h"
#include "support/MpdServer.h"
#include "support/Wait.h"

namespace brelvox {
namespace {

using test::MpdServer;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBigCoverBytes = 13'500'000;
constexpr int kBigSongs = 3;

// A number field of this process's /proc status ("Threads", "VmRSS"); -1 when there is none.
long ownStatus(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

Artwork diskImage() { return getCachedImage("/disk2.png", "256x256"); }

class MPDBigCoverServerTest : public testing::Test {
 protected:
  void SetUp() override {
    MpdServer::Options options;
    options.bigPictureBytes = kBigCoverBytes;
    options.bigPictureSongs = kBigSongs;
    mpd = std::make_unique<MpdServer>(options);
    ASSERT_TRUE(mpd->ok()) << mpd->error();
    for (int i = 0; i < kBigSongs; ++i)
      ASSERT_TRUE(mpd->mpc({"add", QString::fromStdString(MpdServer::bigPictureFile(i))}));
    ASSERT_TRUE(mpd->mpc({"repeat", "on"}));
    ASSERT_TRUE(mpd->mpc({"play"}));
    settings = std::make_unique<Settings>(test::mpdSettings(mpd->port()));
  }
  void TearDown() override {
    if (mpd) mpd->thaw();
    if (remote) remote->interrupt();
    EXPECT_TRUE(TaskRunner::shared().waitIdle(20000));
  }

  // A poll loop's fetch: never the kept record.
  PlayerState poll() {
    clock.advance(1000);
    return remote->getPlayerState();
  }

  test::ManualClock clock;
  std::unique_ptr<MpdServer> mpd;
  std::unique_ptr<Settings> settings;
  std::shared_ptr<MPDRemote> remote;
};

TEST_F(MPDBigCoverServerTest, AHundredSongChangesKeepOneLoaderThreadsAndMemoryFlatAndNeverTheCoverBefore) {
  remote = std::make_shared<MPDRemote>(*settings, clock.clock());
  ASSERT_FALSE(record::isError(*poll()));
  int mostLoaders = 0;
  long threadsAt10 = 0, residentAt10 = 0, mostThreads = 0;
  for (int change = 1; change <= 100; ++change) {
    Artwork before = remote->getArtwork();
    remote->next();
    PlayerState state = poll();
    ASSERT_FALSE(record::isError(*state)) << change;
    if (before != diskImage()) {
      EXPECT_NE(remote->getArtwork(), before) << change << ": the song before's cover";
    }
    // A user holding Next: the next press comes while the new song's cover is on its way.
    EXPECT_TRUE(test::waitFor([] { return TaskRunner::shared().running() > 0; }, 5000) ||
                remote->getArtwork() != diskImage())
        << change;
    mostLoaders = std::max(mostLoaders, TaskRunner::shared().running());
    mostThreads = std::max(mostThreads, ownStatus("Threads"));
    if (change == 10) {
      threadsAt10 = ownStatus("Threads");
      residentAt10 = ownStatus("VmRSS");
    }
  }
  EXPECT_EQ(mostLoaders, 1);
  EXPECT_LE(mostThreads, threadsAt10 + 2);
  // The song playing gets its cover in the end.
  EXPECT_TRUE(test::waitFor(
      [&] {
        poll();
        return remote->getArtwork() != diskImage();
      },
      60000));
  ASSERT_TRUE(TaskRunner::shared().waitIdle(20000));
  // One transfer in flight holds a cover and its decoded picture (about 32 MB); a pile of them grows
  // by that for every song skipped. The address sanitizer's quarantine keeps freed blocks, so memory
  // says nothing under it.
  if (!underAddressSanitizer()) {
    EXPECT_LT(ownStatus("VmRSS") - residentAt10, 128 * 1024) << "KB since the tenth change";
  }
}

TEST_F(MPDBigCoverServerTest, AServerStoppedAtAnyMomentOfACoverTransferGivesTheErrorRecordWithinSevenSeconds) {
  remote = std::make_shared<MPDRemote>(*settings, clock.clock());
  ASSERT_FALSE(record::isError(*poll()));
  int duringTransfer = 0;
  for (int offsetMs : {0, 30, 100, 250, 500}) {
    remote->next();
    ASSERT_FALSE(record::isError(*poll())) << offsetMs;
    // The poll loop's period: a pass a second, each taking what the backend takes.
    auto nextPass = SteadyClock::now() + std::chrono::seconds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
    if (TaskRunner::shared().running() > 0) ++duringTransfer;
    const auto frozen = SteadyClock::now();
    mpd->freeze();
    for (;;) {
      std::this_thread::sleep_until(nextPass);
      nextPass = SteadyClock::now() + std::chrono::seconds(1);
      if (record::isError(*poll())) break;
      ASSERT_LT(SteadyClock::now() - frozen, std::chrono::seconds(20)) << offsetMs;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - frozen);
    EXPECT_LT(took.count(), 7000) << "stopped " << offsetMs << " ms into the cover";
    mpd->thaw();
    ASSERT_TRUE(test::waitFor([&] { return !record::isError(*poll()); }, 20000)) << offsetMs;
  }
  EXPECT_GT(duringTransfer, 0) << "no stop came while a cover was read";
}

}  // namespace
}  // namespace brelvox
