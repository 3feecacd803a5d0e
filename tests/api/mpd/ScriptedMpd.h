#pragma once
// A scripted server state for backend tests: "status" and "currentsong" answer from lines the test
// sets, a hook may answer any command first, and everything else is "OK".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/mpd/MPDRemote.h"
#include "platform/json/Settings.h"
#include "support/MpdFakeServer.h"

namespace brelvox::test {

class ScriptedMpd {
 public:
  // Returns the reply for a command, or nullopt for the default one. Runs on the connection's thread.
  using Hook = std::function<std::optional<std::string>(const std::string& command, int connection)>;

  void setStatus(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    status_ = std::move(lines);
  }
  void setSong(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    song_ = std::move(lines);
  }
  void setHook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  MpdFakeServer::Script script() {
    return [this](FakeMpdPeer& peer) {
      peer.greet();
      peer.answer([&](const std::string& command) { return reply(command, peer.index()); });
    };
  }

 private:
  std::string reply(const std::string& command, int connection) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) {
      if (auto answer = hook(command, connection)) return *answer;
    }
    std::lock_guard lock(mutex_);
    if (command == "status") return MpdFakeServer::reply(status_);
    if (command == "currentsong") return MpdFakeServer::reply(song_);
    return "OK\n";
  }

  std::mutex mutex_;
  std::vector<std::string> status_ = {"volume: 50", "repeat: 0", "random: 0", "state: stop"};
  std::vector<std::string> song_;
  Hook hook_;
};

// Holds a scripted reply back until the test opens it (or a deadline passes, so nothing hangs).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(int timeoutMs = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  Clock clock() {
    return [this] { return now_.load(); };
  }
  void advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_{1'000'000};
};

// The offset a "readpicture" or "albumart" request asks for: its last quoted argument.
inline size_t requestedOffset(const std::string& request) {
  auto end = request.rfind('"');
  auto start = request.rfind('"', end - 1);
  return std::stoul(request.substr(start + 1, end - start - 1));
}

inline Json mpdSettings(int port) { return Json{{"mpdServer", "127.0.0.1"}, {"mpdPort", port}}; }

inline MPDTimeouts quickTimeouts() { return {2000, 2000}; }

// The message of what action throws, or "(no failure)".
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace brelvox::test
