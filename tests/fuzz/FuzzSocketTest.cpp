#include "FuzzSocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace brelvox::fuzz {
namespace {

std::atomic<int> alarms{0};

// A SIGALRM without SA_RESTART every half millisecond, as libFuzzer's alarm, while the object lives.
class InterruptingAlarm {
 public:
  InterruptingAlarm() {
    struct sigaction action {};
    action.sa_handler = [](int) { alarms.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    itimerval every{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~InterruptingAlarm() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  InterruptingAlarm(const InterruptingAlarm&) = delete;
  InterruptingAlarm& operator=(const InterruptingAlarm&) = delete;

  // Returns once at least count more alarms have come.
  static void waitForMore(int count) {
    int until = alarms.load() + count;
    while (alarms.load() < until) std::this_thread::yield();
  }

 private:
  struct sigaction previous_ {};
};

struct Listener {
  uint16_t port = 0;
  int fd = listenLoopback(&port);
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

std::string lastError() { return std::error_code(errno, std::generic_category()).message(); }

Clock::time_point inAMinute() { return Clock::now() + std::chrono::minutes(1); }

TEST(FuzzSocket, ExchangeCarriesOnThroughInterruptingSignals) {
  Listener listener;
  ASSERT_GE(listener.fd, 0) << lastError();
  const std::string payload = [] {
    std::string bytes(4 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    return bytes;
  }();
  InterruptingAlarm alarm;
  // The peer lets alarms come while the client waits on each step: in connect's backlog, with its
  // send buffers full, and while it waits for the answer.
  std::string received;
  bool peerDone = false;
  std::thread peer([&] {
    InterruptingAlarm::waitForMore(20);
    int fd = acceptRetrying(listener.fd);
    if (fd < 0) return;
    InterruptingAlarm::waitForMore(20);
    bool read = readUntilClosed(fd, inAMinute(), &received);
    InterruptingAlarm::waitForMore(20);
    peerDone = read && sendAll(fd, received, inAMinute());
    ::close(fd);
  });
  int fd = connectLoopback(listener.port, inAMinute());
  ASSERT_GE(fd, 0) << lastError();
  EXPECT_TRUE(sendAll(fd, payload, inAMinute()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  EXPECT_TRUE(readUntilClosed(fd, inAMinute(), &answer));
  closeWithoutTimeWait(fd);
  peer.join();
  EXPECT_TRUE(peerDone);
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(answer == payload) << answer.size() << " of " << payload.size() << " bytes came back";
}

TEST(FuzzSocket, WaitsEndAtTheirDeadlineWhileSignalsComeAndGo) {
  Listener listener;
  ASSERT_GE(listener.fd, 0) << lastError();
  InterruptingAlarm alarm;
  // The listener never accepts nor sends: the connect ends in its backlog, the read at its deadline.
  int fd = connectLoopback(listener.port, inAMinute());
  ASSERT_GE(fd, 0) << lastError();
  auto deadline = Clock::now() + std::chrono::milliseconds(100);
  EXPECT_FALSE(readUntilClosed(fd, deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(pollUntil(fd, POLLIN, Clock::now()), 0);
  ::close(fd);

  // A port held by a socket that does not listen: no parallel case can take it, and a connect is refused.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), length), 0) << lastError();
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_LT(connectLoopback(ntohs(address.sin_port), inAMinute()), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(held);
}

}  // namespace
}  // namespace brelvox::fuzz
