#pragma once
// What every backend shares: the error record, the 501 ms freshness rule and the volume rule.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/MusicPlayerRemote.h"
#include "platform/Clock.h"
#include "platform/threads/Shared.h"

namespace brelvox::record {

// artist "ERROR" (or the given artist), the failure as title, all numbers 0, flags false, "error" true.
Json makeErrorRecord(const std::string& title, int64_t nowMillis, const std::string& artist = "ERROR");

// A record is fresh for 500 ms after its "lastStateFetch" (a missing one counts as 0).
bool isFresh(const Json& record, int64_t nowMillis);

// The clamped volume to send, or nullopt when it equals the kept record's "volume" (missing counts 0).
// Only for a backend whose record follows its own commands at once (each tool run reads the state back);
// a record that may be a poll old would swallow a level the user asked for again.
std::optional<int> volumeToSend(const PlayerState& kept, int requested);

// Clamps a volume into 0..100.
int clampVolume(int volume);

bool isError(const Json& record);

}  // namespace brelvox::record

namespace brelvox {

// A command has just been put to the player: every kept record is stale from now on, so that the next
// pass shows what the command did instead of what the player said before it.
void expireKeptRecords();

// The kept record of a backend that fetches its state from its player, with the freshness rule.
class KeptRecord {
 public:
  explicit KeptRecord(Clock clock, PlayerState initial = nullptr);

  PlayerState get() const;
  void set(PlayerState record);
  void set(Json record);
  int64_t now() const { return clock_(); }

  // The kept record when fresh; otherwise fetch() builds the next one, which becomes the kept record.
  // Concurrent callers of a stale record wait for one fetch instead of each asking the player.
  PlayerState getOrFetch(const std::function<Json()>& fetch);

 private:
  bool usable(const PlayerState& record) const;

  Clock clock_;
  std::atomic<uint64_t> generation_;
  std::mutex fetchMutex_;
  Shared<PlayerState> record_;
};

}  // namespace brelvox
