// The program against a relay that announces members holding far more properties than a member may:
// what it keeps of them, and what it writes about them, stay small.
#include <csignal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/net/HostIdentity.h"
#include "program/TlsRelayFront.h"
#include "support/Wait.h"
#include "zephlink/client/FloodingRelay.h"

namespace brelvox::test {
namespace {

// The most this process has been resident, in bytes; 0 when unknown.
size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// How often marker occurs in text, counted on from where the last call stopped.
class Occurrences {
 public:
  explicit Occurrences(std::string marker) : marker_(std::move(marker)) {}
  size_t in(const std::string& text) {
    for (size_t at; (at = text.find(marker_, from_)) != std::string::npos; from_ = at + marker_.size()) ++count_;
    return count_;
  }

 private:
  std::string marker_;
  size_t from_ = 0;
  size_t count_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// Its quarantine keeps freed blocks resident up to 256 MiB: held small, what stays is the program's.
constexpr const char* kSanitizerOptions = ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
#endif

TEST(ProgramAgainstHostileRelay, MembersAnnouncedWithHugePropertiesCostLittleMemoryAndLittleLog) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "480 MiB of announcements take the program too long under ThreadSanitizer";
#endif
  if (!canMountPrivately()) GTEST_SKIP() << "needs root for a certificate folder of its own";
  QTemporaryDir home;
  TestAuthority authority{QDir(home.path())};
  ASSERT_TRUE(authority.made);
  const QString store = home.filePath("certs");
  ASSERT_TRUE(authority.makeStore(store));

  constexpr int kMembers = 120;
  constexpr int kEntries = 66;  // of 64,000 bytes each: 4 MiB per member, every entry under its cap
  // The program's channel is named after this computer, as the program names it.
  const std::string channel = "brelvox-" + getLocalMAC();
  const std::string filler(64000, 'x');
  int made = 0;  // on the relay's thread alone
  // The members come once the program's size before them is known.
  std::atomic<bool> announce{false};
  zephlink::test::FloodingRelay relay([&]() -> std::optional<std::string> {
    Json meta;
    if (made == 1) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!announce && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (made == 0) {
      meta = {{"type", "connectionId"}, {"connectionId", "programsid"}, {"msgId", "reply"}, {"remoteIP", "127.0.0.1"}};
    } else if (made <= kMembers) {
      const std::string id = "m" + std::to_string(made - 1);
      Json properties = Json::object();
      for (int e = 0; e < kEntries; ++e) properties["e" + std::to_string(e)] = filler;
      meta = {{"type", "ConnectionStatus"}, {"srcId", id},           {"msgId", id},
              {"channel", channel},         {"connected", true},     {"remoteIP", "127.0.0.9"},
              {"properties", std::move(properties)}};
    } else {
      return std::nullopt;
    }
    ++made;
    return Json{{"__zephlink", std::move(meta)}}.dump();
  });
  TlsFront front(authority, relay.port());
  ASSERT_GT(front.port(), 0);

  QProcessEnvironment environment;
#if defined(__SANITIZE_ADDRESS__)
  environment.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + kSanitizerOptions);
#endif
  ProgramOnRelay program(home, store, front, environment);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(waitFor([&] { return program.output().find("Got our WebSocketSession!") != std::string::npos; }, 30000))
      << program.output();
  const size_t before = peakResidentBytes(program.pid());
  announce = true;
  Occurrences joined("Adding listener for ");
  ASSERT_TRUE(waitFor([&] { return joined.in(program.output()) == kMembers; }, 240000))
      << "members greeted: " << joined.in(program.output());

  const size_t peak = peakResidentBytes(program.pid());
  ASSERT_GT(before, 0u);
  // 480 MiB announced; a member may hold 256 KiB, so about 30 MiB of it is the program's to keep, and
  // it reads ahead one frame of at most 16 MiB.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, size_t{200} << 20) << "growth of the peak resident size, from " << before;
#else
  EXPECT_LT(peak, size_t{200} << 20) << "peak resident bytes, from " << before;
#endif
  EXPECT_LT(program.output().size(), size_t{1} << 20) << "bytes of log";
  EXPECT_NE(program.output().find("Adding listener for m0\n"), std::string::npos);

  ASSERT_TRUE(program.endWith(SIGTERM));
  EXPECT_EQ(program.exitCode(), 0) << program.output().substr(0, 4096);
}

}  // namespace
}  // namespace brelvox::test
