#pragma once
// One thread that makes the calls meant for the player, one at a time in the order they were posted,
// so that no caller (least of all the window's thread) waits on a player that is slow to answer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brelvox {

class PlayerWorker {
 public:
  // capacity: how many calls may wait; past it a call is dropped, so a flood of commands to a
  // stalled player cannot grow without bound. A flood's drops are told on standard error once, with
  // their count once the worker has caught up.
  explicit PlayerWorker(size_t capacity = 256);
  ~PlayerWorker();
  PlayerWorker(const PlayerWorker&) = delete;
  PlayerWorker& operator=(const PlayerWorker&) = delete;

  // Queues task; false when it was dropped (stopped, or the queue is full). A failure that escapes the
  // task is printed with context.
  bool post(std::string context, std::function<void()> task);
  // Queues task at the back and drops a waiting call of the same kind, so only the latest of a kind
  // waits and nothing sent after the dropped one is overtaken. A call never takes the place of one
  // that waits before a fence: what came before a fence was meant for what came before it.
  bool postLatest(const std::string& kind, std::string context, std::function<void()> task);
  // Queues a fence: calls posted after it run after it. Several fences in a row, with nothing between
  // them, leave only the latest.
  bool postFence(const std::string& kind, std::string context, std::function<void()> task);
  // Calls of a kind posted back to back become one call told how many they were, up to maxCount;
  // past that, the burst's further calls are dropped.
  bool postCounted(const std::string& kind, int maxCount, std::string context, std::function<void(int)> task);
  // Queues task unless maxWaiting calls of its kind wait already (then it is dropped).
  bool postLimited(const std::string& kind, size_t maxWaiting, std::string context, std::function<void()> task);
  // Drops what still waits and queues task as the last call; every later post is refused.
  bool finish(std::string context, std::function<void()> task);
  // Called on the worker after each call that came with a kind, once it has returned.
  void setAfterKindedCall(std::function<void()> after);
  // Waits until nothing is queued or running; false when timeoutMs passed first.
  bool waitIdle(int timeoutMs);
  // Drops what still waits and lets the thread end once its running call returns; waits up to graceMs
  // for that. Returns whether the thread has ended (it is joined then).
  bool stop(int graceMs);
  bool onWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Task {
    std::string kind;
    std::string context;
    std::function<void(int)> run;
    int count = 1;
    bool fence = false;
  };
  enum class Merge { none, latest, count };
  static std::function<void(int)> once(std::function<void()> task);
  bool enqueue(Task task, Merge merge, size_t maxWaiting, int maxCount = 1);
  // Drops the waiting call that task, posted as the latest of its kind, takes the place of.
  void dropReplacedLocked(const Task& task);
  void reportDropsLocked(const std::string& context, std::string& line);
  void loop();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queue_;
  std::function<void()> afterKindedCall_;
  size_t dropped_ = 0;
  bool busy_ = false;
  bool finishing_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace brelvox
