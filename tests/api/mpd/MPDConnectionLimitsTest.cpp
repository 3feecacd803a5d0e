// What a stalled, drip-feeding, oversized or lying server can do to one connection: each exchange ends
// at its deadline or its cap with a clear failure, and the connection is closed so memory goes back.
#include "api/mpd/MPDConnection.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/mpd/ScriptedMpd.h"
#include "support/MpdFakeServer.h"

namespace brelvox {
namespace {

using Connection = MPDRemote::MPDConnection;
using test::failureOf;
using test::FakeMpdPeer;
using test::MpdFakeServer;

// Greets, reads one command, lets reply act, then waits for the client to go.
MpdFakeServer::Script onFirstCommand(std::function<void(FakeMpdPeer&)> reply) {
  // reply is moved into the closure because the parameter is gone by the time the server runs the
  // script.
  return [reply = std::move(reply)](FakeMpdPeer& peer) {
    peer.greet();
    if (peer.readLine()) reply(peer);
    // Keeps the server's end open until the client leaves. A failure in the client then comes from
    // its own limit or deadline, not from a closed stream.
    while (peer.readLine()) {
    }
  };
}

// Runs the command ("status") or, for a binary case, the transfer of "x.flac".
void exchange(Connection& connection, bool binary) {
  if (binary)
    connection.binaryCommand("albumart", "x.flac");
  else
    connection.command("status");
}

TEST(MPDConnectionLimits, OversizedOrLyingRepliesEndTheExchangeAndCloseTheConnection) {
  const std::string kib64(64 * 1024, 'x');
  const std::string newlines(4096, '\n');
  const std::string longTitle = "Title: " + std::string(1000, 'x') + "\n";
  const std::string typeLine = "type: image/png; " + std::string(100, 'x') + "\n";
  const std::string request = R"(albumart "x.flac" "0")";
  struct Case {
    const char* name;
    bool binary;
    std::function<void(FakeMpdPeer&)> reply;
    std::string failure;
  };
  const Case cases[] = {
      {"a line of exactly 1 MiB", false,
       [](FakeMpdPeer& p) { p.send("Title: " + std::string(Connection::kMaxLineBytes - 7, 'x') + "\nOK\n"); },
       "(no failure)"},
      {"a 600 MB line", false, [&](FakeMpdPeer& p) { p.send("Title: "); p.flood(kib64, 9600); },
       "MPD reply line longer than 1048576 bytes"},
      {"a reply without end", false, [&](FakeMpdPeer& p) { p.flood(longTitle, 100'000); },
       "MPD reply to status longer than 16777216 bytes"},
      {"millions of empty lines", false, [&](FakeMpdPeer& p) { p.flood(newlines, 1000); },
       "MPD reply to status has more than 1048576 lines"},
      {"size 999999999999 with endless chunks", true,
       [&](FakeMpdPeer& p) { p.send("size: 999999999999\nbinary: 8192\n"); p.flood(kib64, 9600); },
       "MPD object of 999999999999 bytes is larger than the 67108864 bytes taken"},
      {"one chunk of 10^15 bytes", true,
       [&](FakeMpdPeer& p) { p.send("binary: 1000000000000000\n"); p.flood(kib64, 9600); },
       "MPD chunk of 1000000000000000 bytes to " + request + " where 67108864 were asked for"},
      {"a chunk larger than the object", true,
       [](FakeMpdPeer& p) { p.send(MpdFakeServer::binaryChunk(100, std::string(200, 'y'))); },
       "MPD chunk of 200 bytes to " + request + " where 100 were asked for"},
      {"text lines without end in a binary reply", true,
       [&](FakeMpdPeer& p) { p.send("size: 10\n"); p.flood(typeLine, 1'000'000); },
       "MPD reply to " + request + " longer than 16777216 bytes"},
  };
  // Only a cap may end these exchanges: on a busy machine reading 16 MB of lines can take longer than
  // the quick deadline, which would then end the exchange first.
  const MPDTimeouts capsOnly{2000, 120'000};
  for (const auto& c : cases) {
    MpdFakeServer server({onFirstCommand(c.reply)});
    Connection connection("127.0.0.1", std::nullopt, server.port(), capsOnly);
    connection.open();
    EXPECT_EQ(failureOf([&] { exchange(connection, c.binary); }), c.failure) << c.name;
    EXPECT_EQ(connection.isOpen(), c.failure == "(no failure)") << c.name;
  }
}

TEST(MPDConnectionLimits, AChunkMayNotGoPastWhatIsLeftOfTheObject) {
  MpdFakeServer server({[](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([](const std::string& request) {
      // Each reply brings 8192 bytes whatever the offset. After the first, 10000 - 8192 = 1808
      // bytes are left, so the second chunk is too long although it is smaller than the whole
      // object.
      return MpdFakeServer::binaryChunk(10000, std::string(8192, test::requestedOffset(request) == 0 ? 'a' : 'b'));
    });
  }});
  Connection connection("127.0.0.1", std::nullopt, server.port(), test::quickTimeouts());
  connection.open();
  EXPECT_EQ(failureOf([&] { connection.binaryCommand("readpicture", "x.flac"); }),
            R"(MPD chunk of 8192 bytes to readpicture "x.flac" "8192" where 1808 were asked for)");
  EXPECT_FALSE(connection.isOpen());
}

TEST(MPDConnectionDeadline, AStalledOrDripFedReplyFailsAtTheDeadlineOfItsExchange) {
  struct Case {
    const char* name;
    // The second value is the deadline in milliseconds that the failure text names; the last case
    // leaves it at its default of 5000.
    MPDTimeouts timeouts;
    bool binary;
    std::function<void(FakeMpdPeer&)> reply;
    std::string failure;
  };
  // Each dripped byte comes well within any read time-out; only a deadline for the whole answer ends it.
  const Case cases[] = {
      {"stall", {2000, 400}, false, [](FakeMpdPeer& p) { p.stall(); },
       "MPD gave no complete answer to status within 400 ms"},
      {"drip", {2000, 400}, false, [](FakeMpdPeer& p) { p.drip("volume: 5\nstate: play\nOK\n", 100); },
       "MPD gave no complete answer to status within 400 ms"},
      {"drip into a chunk", {2000, 400}, true,
       [](FakeMpdPeer& p) { p.drip(MpdFakeServer::binaryChunk(10, "0123456789"), 100); },
       R"(MPD gave no complete answer to albumart "x.flac" "0" within 400 ms)"},
      {"stall, by default", {}, false, [](FakeMpdPeer& p) { p.stall(); },
       "MPD gave no complete answer to status within 5000 ms"},
  };
  for (const auto& c : cases) {
    MpdFakeServer server({onFirstCommand(c.reply)});
    Connection connection("127.0.0.1", std::nullopt, server.port(), c.timeouts);
    connection.open();
    // failureOf would give only the text. Catching SocketTimeoutError also checks the type, and an
    // exception of another type fails the test.
    try {
      exchange(connection, c.binary);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const SocketTimeoutError& e) {
      EXPECT_EQ(e.what(), c.failure) << c.name;
    }
    // The late part of the answer could still arrive, so the connection cannot be used for another
    // command.
    EXPECT_FALSE(connection.isOpen()) << c.name;
  }
}

// The reading of a reply that has all arrived still counts against the exchange's deadline.
TEST(MPDConnectionDeadline, TheTimeTheLinesTakeToReadCountsAgainstTheDeadline) {
  MpdFakeServer server({onFirstCommand([](FakeMpdPeer& p) { p.send("volume: 5\nstate: play\nrandom: 0\nOK\n"); })});
  Connection connection("127.0.0.1", std::nullopt, server.port(), {2000, 200});
  connection.open();
  size_t taken = 0;
  const auto slowReader = [&](std::string&&) {
    // A reader slower than the whole deadline, on the first line only.
    if (taken++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  EXPECT_EQ(failureOf([&] { connection.command("status", slowReader); }),
            "MPD gave no complete answer to status within 200 ms");
  EXPECT_EQ(taken, 1u);
  EXPECT_FALSE(connection.isOpen());
}

TEST(MPDConnectionDeadline, EachChunkOfATransferHasADeadlineOfItsOwn) {
  // Three chunks, each answered after 250 ms: the whole transfer takes longer than one deadline.
  const std::string object(3 * 8192, 'c');
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([&](const std::string& request) {
      peer.delay(250);
      return MpdFakeServer::binaryChunk(object.size(),
                                        std::string_view(object).substr(test::requestedOffset(request), 8192));
    });
  }});
  // Three answers of 250 ms take 750 ms together, more than the deadline of 500, while each alone
  // stays within it. A deadline over the whole transfer would fail here.
  Connection connection("127.0.0.1", std::nullopt, server.port(), {2000, 500});
  connection.open();
  auto bytes = connection.binaryCommand("readpicture", "x.flac");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), static_cast<qsizetype>(object.size()));
  // The object is an exact multiple of 8192. The transfer stops when the size is reached and does
  // not ask for offset 24576.
  EXPECT_EQ(server.commands().size(), 3u);
}

TEST(MPDConnectionInterrupt, EndsAWaitingExchangeAtOnceAndEveryLaterOneAndOpen) {
  MpdFakeServer server({onFirstCommand([](FakeMpdPeer& p) { p.stall(); })});
  // A deadline far beyond the test's patience: only the interrupt can end the wait in time.
  Connection connection("127.0.0.1", std::nullopt, server.port(), {2000, 60'000});
  connection.open();
  auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { connection.command("status"); }); });
  // The command must have reached the server first; otherwise the interrupt could come before the
  // wait it is meant to end.
  ASSERT_TRUE(server.waitForReceived(1, 5000));
  connection.interrupt();
  // The bound of 10 seconds is far below the deadline of 60, so a wait that ignored the interrupt
  // shows up as a failure here.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "MPD connection interrupted");
  EXPECT_FALSE(connection.isOpen());
  // An interrupt is final: later commands and even open() fail with the same text. The checks on
  // the server show that none of them reached it, neither as a command nor as a new connection.
  EXPECT_EQ(failureOf([&] { connection.command("next"); }), "MPD connection interrupted");
  EXPECT_EQ(failureOf([&] { connection.binaryCommand("albumart", "x.flac"); }), "MPD connection interrupted");
  EXPECT_EQ(failureOf([&] { connection.open(); }), "MPD connection interrupted");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.commands(), std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace brelvox
