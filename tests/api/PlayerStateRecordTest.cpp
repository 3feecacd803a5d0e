/*
 * Checks how a kept player record ages and what is derived from it. KeptRecord calls the given
 * fetch only once the kept record is too old or carries no fetch time, and the clock is a lambda,
 * so time passes by changing a variable. The helpers in record decide which volume goes out and
 * what an error record looks like.
 */
#include "api/PlayerStateRecord.h"

#include <gtest/gtest.h>

namespace brelvox {
namespace {

TEST(PlayerStateRecord, RecordIsFetchedAgainOnlyAfter500Ms) {
  int64_t now = 10'000;
  int fetches = 0;
  KeptRecord kept([&] { return now; });
  auto fetch = [&] {
    ++fetches;
    Json r = Json::object();
    r["lastStateFetch"] = now;
    return r;
  };
  auto first = kept.getOrFetch(fetch);
  now += 500;
  EXPECT_EQ(kept.getOrFetch(fetch), first);
  EXPECT_EQ(fetches, 1);
  // The limit itself still counts as fresh: at 10'500 the age is 500 and the record stays, at
  // 10'501 it is fetched.
  now += 1;
  EXPECT_NE(kept.getOrFetch(fetch), first);
  EXPECT_EQ(fetches, 2);
}

TEST(PlayerStateRecord, RecordWithoutFetchTimeIsRefreshed) {
  KeptRecord kept([] { return int64_t{10'000}; }, std::make_shared<const Json>(Json::object()));
  int fetches = 0;
  kept.getOrFetch([&] {
    ++fetches;
    return Json::object();
  });
  EXPECT_EQ(fetches, 1);
}

TEST(PlayerStateRecord, VolumeIsClampedAndSentOnlyWhenItDiffers) {
  struct Case {
    Json kept;
    int requested;
    std::optional<int> sent;
  };
  // Clamping comes before comparing: 150 becomes 100 and equals the kept 100, so nothing is sent.
  // A missing or non-numeric kept volume compares as 0.
  const Case cases[] = {
      {{{"volume", 100}}, 150, std::nullopt}, {{{"volume", 0}}, -5, std::nullopt},
      {{{"volume", 30}}, -5, 0},              {Json::object(), 0, std::nullopt},
      {{{"volume", "loud"}}, 0, std::nullopt}, {{{"volume", 40}}, 55, 55},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record::volumeToSend(std::make_shared<const Json>(c.kept), c.requested), c.sent)
        << c.kept.dump() << " " << c.requested;
  }
}

TEST(PlayerStateRecord, ErrorRecordHasEveryKeyAndMissingErrorReadsFalse) {
  Json r = record::makeErrorRecord("No MPD Connection", 42);
  EXPECT_EQ(r.dump(),
            R"({"artist":"ERROR","title":"No MPD Connection","playerState":0,"duration":0,"position":0,)"
            R"("volume":0,"repeat":false,"shuffle":false,"lastStateFetch":42,"error":true})");
  EXPECT_TRUE(record::isError(r));
  EXPECT_FALSE(record::isError(Json::object()));
  EXPECT_FALSE(record::isError({{"error", false}}));
}

}  // namespace
}  // namespace brelvox
