/*
 * Runs TcpSocket against a local server whose lambda plays the other end of the connection. The
 * tests cover buffered reading by line, byte and block, writing with a separate flush, and the
 * ways a wait can end: time-out, deadline, interruption or an error from the system. The last test
 * needs a connection attempt that hangs, so it builds its own listener from plain socket calls.
 */
#include "platform/net/TcpSocket.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/MpdFakeServer.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;

TEST(TcpSocket, ReadsLinesAcrossBufferRefillsAndAPartialLastLine) {
  // Long enough that the line has to be pieced together from several buffer fills.
  const std::string longLine(200'000, 'x');
  MpdFakeServer server({[&](FakeMpdPeer& peer) { peer.send("one\n\n" + longLine + "\nlast"); }});
  TcpSocket socket;
  socket.connect("127.0.0.1", server.port(), 2000);
  EXPECT_EQ(socket.readLine(), "one");
  EXPECT_EQ(socket.readLine(), "");
  EXPECT_EQ(socket.readLine(), longLine);
  // The peer ends without a newline. The remaining text still counts as a line, and only the next
  // read reports the end, as nullopt or -1.
  EXPECT_EQ(socket.readLine(), "last");
  EXPECT_EQ(socket.readLine(), std::nullopt);
  EXPECT_EQ(socket.readByte(), -1);
}

TEST(TcpSocket, MixesLinesSingleBytesAndBlockReads) {
  // The length is given because the text starts with a zero byte. The literal is split because
  // "\x7fda" would be read as one longer hex escape. 5 bytes and 4 letters make 9.
  const std::string binary("\x00\xff\r\n\x7f" "data", 9);
  MpdFakeServer server({[&](FakeMpdPeer& peer) { peer.send("head\n" + binary + "tail\n"); }});
  TcpSocket socket;
  socket.connect("localhost", server.port());
  EXPECT_EQ(socket.readLine(), "head");
  EXPECT_EQ(socket.readByte(), 0x00);
  // Bytes come back as 0 to 255, so 0xff cannot be mistaken for the -1 that marks the end.
  EXPECT_EQ(socket.readByte(), 0xff);
  char block[7] = {};
  // One read may give fewer bytes than asked for, hence the loop. 7 is what remains of the 9 after
  // two single bytes.
  size_t got = 0;
  while (got < sizeof block) got += socket.read(block + got, sizeof block - got);
  EXPECT_EQ(std::string(block, sizeof block), binary.substr(2));
  EXPECT_EQ(socket.readLine(), "tail");
}

TEST(TcpSocket, WrittenBytesGoOutOnFlush) {
  MpdFakeServer server({[](FakeMpdPeer& peer) {
    if (auto line = peer.readLine()) peer.send("echo " + *line + "\n");
  }});
  TcpSocket socket;
  socket.connect("127.0.0.1", server.port());
  socket.write("status");
  socket.write(" now\n");
  // The peer answers once it has a whole line, so without the flush both sides would wait for each
  // other.
  socket.flush();
  EXPECT_EQ(socket.readLine(), "echo status now");
}

TEST(TcpSocket, ReadTimeOutFailsTheReadButKeepsTheSocketOpen) {
  MpdFakeServer server({[](FakeMpdPeer& peer) {
    peer.delay(500);
    peer.send("late\n");
    // Waits for a line that never comes, which keeps the connection open while the client reads
    // "late".
    peer.readLine();
  }});
  TcpSocket socket;
  socket.setReadTimeout(100);
  socket.connect("127.0.0.1", server.port());
  EXPECT_THROW(socket.readLine(), SocketTimeoutError);
  EXPECT_TRUE(socket.isOpen());
  // The new limit applies to a socket that is already connected.
  socket.setReadTimeout(5000);
  EXPECT_EQ(socket.readLine(), "late");
}

TEST(TcpSocket, ADeadlineEndsATrickleThatNoReadTimeOutWouldEnd) {
  MpdFakeServer server({[](FakeMpdPeer& peer) { peer.drip("a line that trickles in\n", 50); }});
  TcpSocket socket;
  socket.setReadTimeout(1000);
  socket.connect("127.0.0.1", server.port());
  // The text keeps trickling in, so no pause reaches the 1000 ms read time-out. The deadline
  // limits the total instead.
  socket.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_THROW(socket.readLine(), SocketTimeoutError);
}

TEST(TcpSocket, ALineLongerThanTheReaderTakesIsRefused) {
  MpdFakeServer server({[](FakeMpdPeer& peer) { peer.send("0123456789\n0123456789A\n"); }});
  TcpSocket socket;
  socket.connect("127.0.0.1", server.port());
  // The newline does not count towards the limit: 10 characters pass, 11 do not.
  EXPECT_EQ(socket.readLine(10), "0123456789");
  EXPECT_THROW(socket.readLine(10), SocketLimitError);
}

TEST(TcpSocket, InterruptEndsAWaitOnAnotherThreadAndEveryLaterCall) {
  MpdFakeServer server({[](FakeMpdPeer& peer) { peer.stall(); }});
  TcpSocket socket;
  socket.setReadTimeout(10'000);
  socket.connect("127.0.0.1", server.port());
  // Whether the read is already waiting or not, it must fail with the interrupt, never wait it out.
  std::thread interrupter([&] { socket.interrupt(); });
  EXPECT_THROW(socket.readLine(), SocketInterruptedError);
  interrupter.join();
  // Writing alone does not throw, since the bytes are just buffered. The failure shows at the
  // flush.
  socket.write("status\n");
  EXPECT_THROW(socket.flush(), SocketInterruptedError);
  EXPECT_THROW(socket.connect("127.0.0.1", server.port()), SocketInterruptedError);
}

TEST(TcpSocket, FailuresAreIoErrorsWithTheSystemText) {
  test::RefusingPort closed;
  TcpSocket socket;
  try {
    socket.connect("127.0.0.1", closed.port());
    FAIL() << "connected to a closed port";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
  }
  EXPECT_FALSE(socket.isOpen());
  EXPECT_THROW(socket.readLine(), IoError);
  EXPECT_THROW(socket.write("x"), IoError);
  // 70000 is past the highest port, 65535, which is an error of the caller and not of the network.
  EXPECT_THROW(socket.connect("127.0.0.1", 70000), std::invalid_argument);
}

TEST(TcpSocket, ConnectGivesUpAfterItsTimeOut) {
  // A listener whose queue is full drops further handshakes, so a connection attempt hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, read back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Keeps the connected sockets alive, as nobody accepts them and their places in the queue must
  // stay taken.
  std::vector<std::unique_ptr<TcpSocket>> fillers;
  bool timedOut = false;
  // How many connections fit before one hangs depends on the system, so up to 8 are tried.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto socket = std::make_unique<TcpSocket>();
    try {
      socket->connect("127.0.0.1", port, 300);
      fillers.push_back(std::move(socket));
    } catch (const SocketTimeoutError& e) {
      EXPECT_STREQ(e.what(), "Connect timed out");
      timedOut = true;
    }
  }
  ::close(listener);
  EXPECT_TRUE(timedOut);
}

}  // namespace
}  // namespace brelvox
