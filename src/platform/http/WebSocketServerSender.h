#pragma once
// The few threads that write queued websocket frames for every session of one HttpServer, so a
// broadcast returns at once and one slow client holds up only one of them.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brelvox {

class WebSocketServerSession;

class WebSocketServerSender {
 public:
  explicit WebSocketServerSender(int threads);
  ~WebSocketServerSender();
  WebSocketServerSender(const WebSocketServerSender&) = delete;
  WebSocketServerSender& operator=(const WebSocketServerSender&) = delete;

  void schedule(std::shared_ptr<WebSocketServerSession> session);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<WebSocketServerSession>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brelvox
