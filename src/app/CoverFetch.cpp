/*
 * Hands cover requests from a waiting caller to one worker thread through two counters under a
 * shared mutex. fetch raises requested_ and waits; loop takes the player, asks it with the mutex
 * released, then stores the answer and sets answered_ to that request's number. Equal counters
 * mean that nothing is pending.
 */
#include "app/CoverFetch.h"

#include <chrono>
#include <utility>

#include "platform/Log.h"

namespace brelvox {

CoverFetch::CoverFetch() : thread_([this] { loop(); }) {}

CoverFetch::~CoverFetch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<Artwork> CoverFetch::fetch(const PlayerPtr& player, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock lock(mutex_);
  uint64_t mine = 0;
  for (;;) {
    const bool idle = answered_ == requested_;
    if (idle && mine != 0) return std::exchange(answer_, nullptr);
    if (idle) {
      mine = ++requested_;
      player_ = player;
      changed_.notify_all();
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && answered_ != mine) return std::nullopt;
  }
}

void CoverFetch::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || answered_ != requested_; });
    if (stopping_) return;
    const uint64_t request = requested_;
    PlayerPtr player = std::move(player_);
    lock.unlock();
    // Stays empty when getArtwork throws, so fetch then returns a present but empty cover, not
    // nullopt.
    Artwork art;
    try {
      art = player->getArtwork();
    } catch (const std::exception& e) {
      log::failure("cover", e);
    }
    player.reset();
    lock.lock();
    answer_ = std::move(art);
    answered_ = request;
    changed_.notify_all();
  }
}

}  // namespace brelvox
