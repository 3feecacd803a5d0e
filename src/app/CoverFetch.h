#pragma once
// The poll loop's cover requests, made on one long-lived thread so that a pass waits for a cover only
// up to a deadline: a backend that fetches its cover from a slow peer delays the cover, not the state.
// One thread for every cover also keeps the memory of covers in one allocator arena.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "api/MusicPlayerRemote.h"

namespace brelvox {

class CoverFetch {
 public:
  CoverFetch();
  // Joins the thread once a request still running has returned.
  ~CoverFetch();
  CoverFetch(const CoverFetch&) = delete;
  CoverFetch& operator=(const CoverFetch&) = delete;

  // The player's cover, asked for on the thread; none when it was not there within waitMs (a request
  // still running from before is let finish first, and its answer is not used).
  std::optional<Artwork> fetch(const PlayerPtr& player, int waitMs);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  PlayerPtr player_;
  uint64_t requested_ = 0;
  uint64_t answered_ = 0;
  Artwork answer_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brelvox
