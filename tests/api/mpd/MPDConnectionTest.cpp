/*
 * Checks how one MPDConnection speaks the MPD protocol with a scripted server on the local
 * machine: the greeting, the optional password, text replies up to OK or ACK, and binary objects
 * sent in chunks. A connection has to be opened before it takes commands, and opening includes the
 * login. Failures are compared by their text, where "(no failure)" means that the call succeeded.
 * The lines the server recorded show what was really sent, including that a refused command was
 * not.
 */
#include "api/mpd/MPDConnection.h"

#include <gtest/gtest.h>

#include "api/mpd/ScriptedMpd.h"
#include "support/MpdFakeServer.h"

namespace brelvox {
namespace {

using Connection = MPDRemote::MPDConnection;
using test::FakeMpdPeer;
using test::MpdFakeServer;
using test::failureOf;

MPDTimeouts quick() { return {2000, 2000}; }

// Greets, then answers every command with reply(command).
MpdFakeServer::Script serving(std::function<std::string(const std::string&)> reply) {
  // The closure owns reply, because the server calls it after serving() has returned.
  return [reply = std::move(reply)](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer(reply);
  };
}

TEST(MPDConnection, GreetingMustBeginWithOkMpd) {
  struct Case {
    std::optional<std::string> greeting;  // nullopt: the server closes at once
    std::string failure;
  };
  // The line must start with "OK MPD", so a bare "OK" is refused. A stream that ends before a
  // greeting is reported as "null", which tells it apart from an empty line.
  const Case cases[] = {
      {"OK MPD 0.23.5\n", "(no failure)"},
      {"OK\n", "Invalid MPD greeting: OK"},
      {"ACK [5@0] {} unknown\n", "Invalid MPD greeting: ACK [5@0] {} unknown"},
      {"\n", "Invalid MPD greeting: "},
      {std::nullopt, "Invalid MPD greeting: null"},
  };
  for (const auto& c : cases) {
    MpdFakeServer server({[&](FakeMpdPeer& peer) {
      if (!c.greeting) return;
      peer.send(*c.greeting);
      // Holds the connection until the client leaves. Returning at once would close it while the
      // client is still being checked.
      peer.readLine();
    }});
    Connection connection("127.0.0.1", "", server.port(), quick());
    EXPECT_EQ(failureOf([&] { connection.open(); }), c.failure);
    EXPECT_EQ(connection.isOpen(), c.failure == "(no failure)") << c.failure;
  }
}

TEST(MPDConnection, PasswordIsSentQuotedAfterTheGreetingOnlyWhenNotEmpty) {
  for (const std::optional<std::string>& password : {std::optional<std::string>("pa\"ss"),
                                                      std::optional<std::string>(""), std::optional<std::string>()}) {
    MpdFakeServer server({serving([](const std::string&) { return MpdFakeServer::reply({}); })});
    Connection connection("127.0.0.1", password, server.port(), quick());
    connection.open();
    connection.command("status");
    std::vector<std::string> expected = {"0 status"};
    // An absent and an empty password both send nothing. The password line goes in front because
    // open() sends it before the first command, and the quote inside it is escaped with a
    // backslash.
    if (password && !password->empty()) expected.insert(expected.begin(), R"(0 password "pa\"ss")");
    EXPECT_EQ(server.received(), expected);
  }
}

TEST(MPDConnection, RejectedPasswordFailsOpenWithTheAckLine) {
  const std::string ack = "ACK [3@0] {password} incorrect password";
  MpdFakeServer server({serving([&](const std::string&) { return ack + "\n"; })});
  Connection connection("127.0.0.1", "wrong", server.port(), quick());
  try {
    connection.open();
    FAIL() << "open succeeded";
  } catch (const IoError& e) {
    // The exception is caught as IoError and then checked for its exact kind, so code that handles
    // only IoError also gets a rejected login.
    EXPECT_NE(dynamic_cast<const MPDRemote::MPDProtocolException*>(&e), nullptr);
    EXPECT_EQ(e.what(), ack);
  }
}

TEST(MPDConnection, AServerThatDropsTheLoginNeverGetsThePasswordIntoTheFailureText) {
  MpdFakeServer server({[](FakeMpdPeer& peer) {
    peer.greet();
    peer.readLine();
    peer.close();
  }});
  Connection connection("127.0.0.1", std::string("hunter2secret"), server.port(), quick());
  const std::string failure = failureOf([&] { connection.open(); });
  // For other commands this message repeats the whole line with its arguments; for the login it
  // must stop at the command's name.
  EXPECT_EQ(failure, "MPD connection closed during command: password");
}

TEST(MPDConnection, CommandCollectsReplyLinesUpToOkAndFailsOnAck) {
  MpdFakeServer server({serving([](const std::string& command) -> std::string {
    // CR is dropped wherever it stands, even inside "state", and an empty line is kept as an entry
    // of its own.
    if (command == "status") return "volume: 5\r\nst\rate: play\n\nOK\r\n";
    // The line before the ACK is lost: the caller gets only the exception.
    if (command == "play") return "a: 1\nACK [50@0] {play} No such song\n";
    // Neither byte is valid UTF-8 here, so each becomes one U+FFFD instead of making the command
    // fail.
    if (command == "bytes") return "Title: caf\xe9 \xff!\nOK\n";
    return "OK\n";
  })});
  Connection connection("127.0.0.1", std::nullopt, server.port(), quick());
  connection.open();
  EXPECT_EQ(connection.command("status"), (std::vector<std::string>{"volume: 5", "state: play", ""}));
  try {
    connection.command("play");
    FAIL() << "no failure on ACK";
  } catch (const MPDRemote::MPDProtocolException& e) {
    EXPECT_STREQ(e.what(), "ACK [50@0] {play} No such song");
  }
  EXPECT_EQ(connection.command("bytes"), std::vector<std::string>{"Title: caf\uFFFD \uFFFD!"});
  // Sent as it is, the text after the line break would reach the server as a second command. It is
  // refused before anything is written, so it does not appear in the server's list.
  EXPECT_EQ(failureOf([&] { connection.command("add \"a\nclear\""); }), "MPD command contains a line break");
  // The connection still works after an ACK and after a refused command.
  EXPECT_EQ(connection.command("next"), std::vector<std::string>{});
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"status", "play", "bytes", "next"}));
}

TEST(MPDConnection, CommandFailsWhenClosedOrWhenTheStreamEndsBeforeOk) {
  MpdFakeServer server({[](FakeMpdPeer& peer) {
    peer.greet();
    peer.readLine();
    peer.send("volume: 5\n");
  }});
  Connection connection("127.0.0.1", std::nullopt, server.port(), quick());
  EXPECT_EQ(failureOf([&] { connection.command("status"); }), "MPD socket not open");
  connection.open();
  EXPECT_EQ(failureOf([&] { connection.command("status"); }), "MPD connection closed during command: status");
  // A second close() must do no harm.
  connection.close();
  connection.close();
  EXPECT_FALSE(connection.isOpen());
}

// A picture of n bytes whose every byte differs from its neighbours, so a lost or doubled piece shows.
std::string picture(size_t n) {
  std::string bytes(n, '\0');
  // Without i / 251 the pattern would repeat every 256 bytes, and a chunk put at the wrong offset
  // could go unnoticed. With it, byte 0 is 0 while byte 8192, the first of the second chunk, is
  // 32.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST(MPDConnection, BinaryTransferFollowsChunksUntilTheSizeIsReached) {
  const std::string data = picture(10000);
  struct Case {
    const char* name;
    std::function<std::string(size_t offset)> reply;
    std::optional<std::string> expected;  // nullopt: no object
    std::vector<size_t> offsets;
  };
  // A size without data gives an empty object, while no size at all gives nullopt. A chunk of
  // length zero ends the transfer without a failure, and the caller gets the 8192 bytes received
  // so far.
  const Case cases[] = {
      {"8192 then 1808",
       [&](size_t at) { return MpdFakeServer::binaryChunk(10000, std::string_view(data).substr(at, 8192)); },
       data, {0, 8192}},
      {"CR LF after the data",
       [&](size_t at) {
         std::string chunk = MpdFakeServer::binaryChunk(10000, std::string_view(data).substr(at, 6000));
         // A chunk ends with a line break after the data and then "OK" with its own, four bytes in
         // all. Replacing the first of them turns the end of the data into CR LF.
         return chunk.replace(chunk.size() - 4, 1, "\r\n");
       },
       data, {0, 6000}},
      {"size without binary", [](size_t) { return MpdFakeServer::reply({"size: 10000"}); }, "", {0}},
      {"zero-length chunk after the first",
       [&](size_t at) {
         return MpdFakeServer::binaryChunk(10000, at == 0 ? std::string_view(data).substr(0, 8192) : "");
       },
       data.substr(0, 8192), {0, 8192}},
      {"no size", [](size_t) { return MpdFakeServer::reply({}); }, std::nullopt, {0}},
  };
  for (const auto& c : cases) {
    MpdFakeServer server({serving([&](const std::string& request) { return c.reply(test::requestedOffset(request)); })});
    Connection connection("127.0.0.1", std::nullopt, server.port(), quick());
    connection.open();
    auto bytes = connection.binaryCommand("readpicture", "a b/\"c\".flac");
    ASSERT_EQ(bytes.has_value(), c.expected.has_value()) << c.name;
    if (bytes) {
      // Compared with == inside EXPECT_TRUE so that a mismatch prints the length and not 10000
      // binary bytes.
      EXPECT_TRUE(bytes->toStdString() == *c.expected) << c.name << ": " << bytes->size() << " bytes";
    }
    std::vector<std::string> requests;
    for (size_t at : c.offsets) requests.push_back("readpicture \"a b/\\\"c\\\".flac\" \"" + std::to_string(at) + "\"");
    // The whole list is compared, so a request too many fails as well as a missing one.
    EXPECT_EQ(server.commands(), requests) << c.name;
  }
}

TEST(MPDConnection, BrokenBinaryRepliesFail) {
  struct Case {
    const char* name;
    std::string reply;
    std::string failure;
    bool drops;      // the server closes right after the reply
    bool staysOpen;  // what the client believes afterwards
  };
  // In the second case 8192 - 5000 = 3192 bytes are missing. Only the size that is not a number
  // makes the client close the connection itself.
  const Case cases[] = {
      {"negative length", "size: 10\nbinary: -1\n", "Bad binary length: -1", false, true},
      {"dropped inside a chunk", "size: 10000\nbinary: 8192\n" + picture(5000),
       "EOF during binary read, missing 3192 bytes", true, true},
      {"dropped before OK", "size: 10000\n", "MPD connection closed during command: albumart \"x.flac\" \"0\"", true,
       true},
      {"ACK", "ACK [50@0] {albumart} No file exists\n", "ACK [50@0] {albumart} No file exists", false, true},
      {"size not a number", "size: 12kB\nbinary: 3\nabc\nOK\n", "For input string: \"12kB\"", false, false},
  };
  for (const auto& c : cases) {
    MpdFakeServer server({[&](FakeMpdPeer& peer) {
      peer.greet();
      if (peer.readLine()) peer.send(c.reply);
      // When drops is set, the script returns right after the reply, which closes the stream.
      if (!c.drops) peer.readLine();
    }});
    Connection connection("127.0.0.1", std::nullopt, server.port(), quick());
    connection.open();
    EXPECT_EQ(failureOf([&] { connection.binaryCommand("albumart", "x.flac"); }), c.failure) << c.name;
    // isOpen() tells what the client has done with its own end, so it stays true even after the
    // server has gone.
    EXPECT_EQ(connection.isOpen(), c.staysOpen) << c.name;
  }
}

}  // namespace
}  // namespace brelvox
