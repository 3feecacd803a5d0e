// Multicast DNS responders against a private avahi-daemon on a loopback-only network of its own.

#include "platform/mdns/Mdns.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/AvahiDaemon.h"

namespace brelvox {
namespace {

using test::AvahiDaemon;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The upper limit for a wait on the daemon. Waits end as soon as their condition holds, so a large
// value costs time just when something fails.
constexpr int kWaitMs = 15000;

// A copy of one listener call with the thread it came on, so that a test can examine it after the
// callback has returned.
struct Call {
  std::string kind;  // "added", "resolved" or "removed"
  MdnsServiceEvent event;
  std::thread::id thread;
};

// Collects calls on the responder's delivery thread and lets the test thread wait for them.
// Responders get a plain pointer to it, so the tests declare it before the responders and it is
// destroyed after them.
class RecordingListener : public MdnsServiceListener {
 public:
  // Runs on the delivery thread after each call is recorded.
  std::function<void(const Call&)> onCall;

  void serviceAdded(const MdnsServiceEvent& event) override { record("added", event); }
  void serviceRemoved(const MdnsServiceEvent& event) override { record("removed", event); }
  void serviceResolved(const MdnsServiceEvent& event) override { record("resolved", event); }

  // The occurrence-th call of kind for the named service, once it has come.
  std::optional<Call> waitFor(const std::string& kind, const std::string& name, int occurrence = 1,
                              int timeoutMs = kWaitMs) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    // The predicate scans the whole record each time, so a call that came before the wait began
    // counts too. Once seen has passed occurrence, later matches leave found alone: with
    // occurrence 2, the second of three is returned. On a timeout the result is empty.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      int seen = 0;
      for (const Call& call : calls_)
        if (call.kind == kind && call.event.name == name && ++seen == occurrence) found = call;
      return found.has_value();
    });
    return found;
  }

  // Returns a copy, so the caller can walk through it without the lock while further calls arrive.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(const char* kind, const MdnsServiceEvent& event) {
    Call call{kind, event, std::this_thread::get_id()};
    {
      // The lock ends with this block, before onCall runs, so the callback may use waitFor() or
      // calls() without locking the mutex twice.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
    // onCall is read without the lock, so it has to be set before the listener is handed to a
    // responder.
    if (onCall) onCall(call);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Keeps the order of arrival, so a comparison with the result checks the sequence of calls and not
// just their number.
std::vector<std::string> kindsFor(const std::vector<Call>& calls, const std::string& name) {
  std::vector<std::string> kinds;
  for (const Call& call : calls)
    if (call.event.name == name) kinds.push_back(call.kind);
  return kinds;
}

// avahi-browse -p writes a name's blanks and signs as "\032", "\035": a backslash and the decimal code.
std::string unescapeBrowsed(const std::string& field) {
  std::string plain;
  for (size_t i = 0; i < field.size(); ++i) {
    // In "a\032b" the three digits are read as decimal 32, a blank, despite the leading zero. The
    // cast keeps isdigit defined for bytes above 127, as in UTF-8 names.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      plain += static_cast<char>(std::stoi(field.substr(i + 1, 3)));
      // Skips the digits; the loop's own step then moves past the last of them.
      i += 3;
    } else if (field[i] == '\\' && i + 1 < field.size()) {
      // A backslash without a decimal code stands for the character after it, so "\." becomes ".".
      // A lone one at the end of the field is kept by the last branch.
      plain += field[++i];
    } else {
      plain += field[i];
    }
  }
  return plain;
}

// One line of `avahi-browse -rpt` for a resolved service ("=;lo;IPv4;name;type;domain;host;address;port;txt").
std::optional<std::vector<std::string>> browsedLine(const std::string& listing, const std::string& name) {
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    // Without a final newline, end is npos and the length becomes huge, which substr cuts to the
    // rest of the text. The split at semicolons below relies on the same rule.
    std::string line = listing.substr(start, end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      size_t semicolon = line.find(';', from);
      // Empty fields are kept, so the positions stay fixed: "a;;b" gives three fields.
      fields.push_back(line.substr(from, semicolon - from));
      if (semicolon == std::string::npos) break;
      from = semicolon + 1;
    }
    // Lines for services merely seen do not start with "=" and are passed over. The name is
    // compared unescaped, but the fields are returned as listed. A semicolon in the text records
    // yields more than ten fields, hence the lower bound.
    if (fields.size() >= 10 && fields[0] == "=" && unescapeBrowsed(fields[3]) == name) return fields;
  }
  return std::nullopt;
}

// Asks another daemon's avahi-browse until it shows the resolved service, or the deadline passes.
std::optional<std::vector<std::string>> browseUntilSeen(const AvahiDaemon& daemon, const std::string& type,
                                                        const std::string& name) {
  // The deadline is looked at between runs of the tool, so a run started just before it may still
  // end later and count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each run browses afresh and ends once the daemon's cache is exhausted; there is no event to wait on.
    if (auto listing = daemon.runTool({"avahi-browse", "-rpt", QString::fromStdString(type)}))
      if (auto line = browsedLine(*listing, name)) return line;
  }
  return std::nullopt;
}

// Gives each test a daemon of its own. A failed assertion in SetUp keeps the test body from
// running, and the daemon, being a member, outlives the responders local to that body.
class MdnsResponderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.ok()) << daemon_.error(); }

  AvahiDaemon daemon_;
};

TEST(MdnsServiceType, ParsesTypesWithOrWithoutTheirDomain) {
  struct Case {
    const char* text;
    const char* type;
    const char* domain;
  };
  // A missing domain becomes "local", and a given one is kept whole without its final dot.
  // qualified() puts the parts together again with the dot at the end.
  for (const Case& c : {Case{"_http._tcp.", "_http._tcp", "local"}, Case{"_ws._tcp.local.", "_ws._tcp", "local"},
                        Case{"_ws._tcp", "_ws._tcp", "local"}, Case{"_music._udp.example.org.", "_music._udp", "example.org"}}) {
    MdnsServiceType parsed = parseMdnsServiceType(c.text);
    EXPECT_EQ(parsed.type, c.type) << c.text;
    EXPECT_EQ(parsed.domain, c.domain) << c.text;
  }
  EXPECT_EQ(parseMdnsServiceType("_ws._tcp.").qualified(), "_ws._tcp.local.");
}

TEST(MdnsServiceType, RefusesWhatIsNoServiceType) {
  // Among these are a missing protocol label, an unknown protocol, empty labels and a first label
  // without its underscore.
  for (const char* text : {"", ".", "http", "_http", "_ws._xyz.", "_ws.._tcp", "ws._tcp.", "_ws._tcp..local"})
    EXPECT_THROW(parseMdnsServiceType(text), MdnsError) << '"' << text << '"';
}

TEST(MdnsAddresses, ListsTheLocalIPv4AddressesLoopbackIncluded) {
  std::vector<InterfaceAddress> addresses = localIPv4Addresses();
  bool loopback = false;
  for (const InterfaceAddress& address : addresses) {
    EXPECT_EQ(address.text.find(':'), std::string::npos) << address.text;
    if (address.text == "127.0.0.1") loopback = address.loopback;
  }
  EXPECT_TRUE(loopback);
}

TEST(MdnsResponderWithoutDaemon, RefusesAddressesNoLocalInterfaceHolds) {
  // The first address belongs to a range reserved for documentation, and "::1" is a loopback
  // address but not an IPv4 one.
  for (const char* address : {"203.0.113.9", "::1", "not an address", ""}) {
    try {
      MdnsResponder responder(address);
      ADD_FAILURE() << "made a responder for " << address;
    } catch (const MdnsError& e) {
      SUCCEED() << e.what();
    }
  }
}

// libdbus reads the system bus address once per process and keeps it, so these use the address the
// daemon fixtures of this process serve, with no fixture alive or with its daemon ended.
TEST(MdnsResponderWithoutDaemon, FailsCleanlyWithoutASystemBus) {
  std::optional<std::string> previous;
  // The value is copied, because setenv may invalidate the pointer that getenv returned. It is put
  // back at the end for the tests that run later in this process.
  if (const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous = value;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", AvahiDaemon::processBusAddress().c_str(), 1);
  EXPECT_THROW(MdnsResponder("127.0.0.1"), MdnsError);
  if (previous)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(MdnsResponderWithoutDaemon, FailsCleanlyWhenNoDaemonServesTheBus) {
  AvahiDaemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  daemon.stopDaemon();
  try {
    MdnsResponder responder("127.0.0.1");
    ADD_FAILURE() << "made a responder without a daemon";
  } catch (const MdnsError& e) {
    // The message has to name the address asked for as well as the cause.
    EXPECT_THAT(e.what(), HasSubstr("mDNS on 127.0.0.1: cannot reach the Avahi daemon"));
  }
}

TEST_F(MdnsResponderTest, AnnouncedServiceIsResolvedAndItsWithdrawalReported) {
  RecordingListener listener;  // outlives the responders that call it
  MdnsResponder announcer("127.0.0.1");
  MdnsResponder browser("127.0.0.2");
  EXPECT_EQ(browser.interfaceIndex(), announcer.interfaceIndex());
  browser.addServiceListener("_ws._tcp.local.", &listener);

  // Both services share one name and differ in type, so a browser that mixed up types would record
  // additional calls under that name.
  announcer.registerService("_http._tcp.", "Brelvox studio", 6123, {"path=index.html"});
  announcer.registerService("_ws._tcp.", "Brelvox studio", 6123, {"path=/events/", "v=1"});

  auto resolved = listener.waitFor("resolved", "Brelvox studio");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->event.type, "_ws._tcp.local.");
  EXPECT_EQ(resolved->event.port, 6123);
  EXPECT_THAT(resolved->event.ipv4Addresses, ElementsAre("127.0.0.1"));
  EXPECT_THAT(resolved->event.textRecords, ElementsAre("path=/events/", "v=1"));
  EXPECT_NE(resolved->thread, std::this_thread::get_id());

  announcer.unregisterAllServices();
  auto removed = listener.waitFor("removed", "Brelvox studio");
  ASSERT_TRUE(removed);
  // The removal still carries the port and address from the time the service was resolved, so a
  // listener can tell what went away without keeping its own table.
  EXPECT_EQ(removed->event.port, 6123);
  EXPECT_THAT(removed->event.ipv4Addresses, ElementsAre("127.0.0.1"));
  // Calls for one responder come on one thread, which is not the caller's.
  EXPECT_EQ(removed->thread, resolved->thread);
  // The "_http._tcp." service is not of the browsed type.
  EXPECT_THAT(kindsFor(listener.calls(), "Brelvox studio"), ElementsAre("added", "resolved", "removed"));
  for (const Call& call : listener.calls()) EXPECT_EQ(call.event.type, "_ws._tcp.local.");
}

TEST_F(MdnsResponderTest, AnnouncementsCrossTheLoopbackNetworkBothWays) {
  AvahiDaemon peer(&daemon_);
  ASSERT_TRUE(peer.ok()) << peer.error();
  RecordingListener listener;
  MdnsResponder responder("127.0.0.1");
  responder.addServiceListener("_ws._tcp.local.", &listener);

  responder.registerService("_http._tcp.", "Brelvox here", 6123, {"path=index.html"});
  auto line = browseUntilSeen(peer, "_http._tcp", "Brelvox here");
  ASSERT_TRUE(line) << peer.log();
  // The positions follow the listing: 1 is the interface, 7 the address, 8 the port and 9 the text
  // records, which the tool puts in quotes.
  EXPECT_EQ((*line)[1], "lo");
  EXPECT_EQ((*line)[7], "127.0.0.1");
  EXPECT_EQ((*line)[8], "6123");
  EXPECT_EQ((*line)[9], "\"path=index.html\"");

  // The other host's service lives on a host name of its own, with an address of its own.
  ASSERT_GT(peer.startTool({"avahi-publish", "-a", "-R", "kitchen.local", "127.0.0.5"}), 0);
  // The process id is kept because avahi-publish announces for as long as it runs: stopping it
  // further down is what withdraws the service.
  pid_t publisher =
      peer.startTool({"avahi-publish", "-s", "-H", "kitchen.local", "Kitchen Box", "_ws._tcp", "81", "id=7", "x=8"});
  ASSERT_GT(publisher, 0);
  auto resolved = listener.waitFor("resolved", "Kitchen Box");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->event.port, 81);
  EXPECT_THAT(resolved->event.ipv4Addresses, ElementsAre("127.0.0.5"));
  EXPECT_THAT(resolved->event.textRecords, ElementsAre("id=7", "x=8"));

  peer.stopTool(publisher);
  auto removed = listener.waitFor("removed", "Kitchen Box");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->event.port, 81);
  EXPECT_THAT(removed->event.ipv4Addresses, ElementsAre("127.0.0.5"));
}

TEST_F(MdnsResponderTest, NameTakenOnThisHostGetsTheDaemonsAlternative) {
  RecordingListener listener;
  MdnsResponder first("127.0.0.1");
  MdnsResponder second("127.0.0.1");
  first.addServiceListener("_ws._tcp.local.", &listener);

  first.registerService("_ws._tcp.", "Brelvox twin", 6123, {"path=/events/"});
  ::testing::internal::CaptureStderr();
  second.registerService("_ws._tcp.", "Brelvox twin", 6124, {"path=/events/"});
  // The capture ends right after the call, so a clash on the same host must be noticed and
  // reported before registerService returns.
  std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(said, HasSubstr("\"Brelvox twin\" is taken, announcing \"Brelvox twin #2\""));
  auto original = listener.waitFor("resolved", "Brelvox twin");
  auto renamed = listener.waitFor("resolved", "Brelvox twin #2");
  ASSERT_TRUE(original && renamed);
  EXPECT_EQ(original->event.port, 6123);
  EXPECT_EQ(renamed->event.port, 6124);
}

TEST_F(MdnsResponderTest, NameTakenByAnotherHostGetsTheDaemonsAlternative) {
  AvahiDaemon peer(&daemon_);
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_GT(peer.startTool({"avahi-publish", "-s", "Brelvox elsewhere", "_ws._tcp", "7000"}), 0);
  RecordingListener listener;
  MdnsResponder responder("127.0.0.1");
  responder.addServiceListener("_ws._tcp.local.", &listener);
  // Registering on a name the network already holds would not collide yet: the probe has to meet it.
  ASSERT_TRUE(listener.waitFor("resolved", "Brelvox elsewhere"));

  ::testing::internal::CaptureStderr();
  responder.registerService("_ws._tcp.", "Brelvox elsewhere", 6123, {"path=/events/"});
  // Unlike a clash within one daemon, this one shows up when the network is probed, after the call
  // may have returned. The capture therefore stays open until the new name has been resolved.
  auto renamed = listener.waitFor("resolved", "Brelvox elsewhere #2");
  // Fetched before the assertion below, which would leave the test early with stderr still
  // captured.
  std::string said = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->event.port, 6123);
  EXPECT_THAT(said, HasSubstr("\"Brelvox elsewhere\" is taken, announcing \"Brelvox elsewhere #2\""));
  EXPECT_TRUE(browseUntilSeen(peer, "_ws._tcp", "Brelvox elsewhere #2"));
}

TEST_F(MdnsResponderTest, DaemonThatGoesAwayAndReturnsIsFollowed) {
  RecordingListener listener;
  RecordingListener lateListener;
  MdnsResponder announcer("127.0.0.1");
  MdnsResponder browser("127.0.0.1");
  browser.addServiceListener("_ws._tcp.local.", &listener);
  announcer.registerService("_ws._tcp.", "Brelvox before", 6123, {"path=/events/"});
  ASSERT_TRUE(listener.waitFor("resolved", "Brelvox before"));

  daemon_.stopDaemon();
  // No one withdrew the service: losing the daemon must itself be reported as a removal.
  auto gone = listener.waitFor("removed", "Brelvox before");
  ASSERT_TRUE(gone);
  EXPECT_THAT(gone->event.ipv4Addresses, ElementsAre("127.0.0.1"));
  // Meanwhile the responders keep taking calls, and the new service waits for the daemon.
  announcer.registerService("_ws._tcp.", "Brelvox during", 6125, {"path=/events/"});
  // A listener added while the daemon is away is accepted as well and hears of services once it is
  // back.
  browser.addServiceListener("_ws._tcp.local.", &lateListener);

  ASSERT_TRUE(daemon_.startDaemon()) << daemon_.error();
  // The first "resolved" was recorded before the daemon stopped and would satisfy a plain wait at
  // once, so the second one is asked for.
  EXPECT_TRUE(listener.waitFor("resolved", "Brelvox before", 2));
  auto during = listener.waitFor("resolved", "Brelvox during");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->event.port, 6125);
  EXPECT_TRUE(lateListener.waitFor("resolved", "Brelvox during"));

  // With the daemon gone once more, withdrawing and closing must still return.
  daemon_.stopDaemon();
  announcer.unregisterAllServices();
  announcer.close();
  browser.close();
}

TEST_F(MdnsResponderTest, CloseFromAListenerEndsTheResponder) {
  RecordingListener listener;
  // Listens through the announcer, which stays open, so its "removed" call proves that the
  // withdrawal was delivered.
  RecordingListener witness;
  MdnsResponder announcer("127.0.0.1");
  announcer.addServiceListener("_ws._tcp.", &witness);
  auto browser = std::make_unique<MdnsResponder>("127.0.0.1");
  std::promise<void> closed;
  // Set before the listener is added below, since the calls come on another thread. The "added"
  // call is let through, and the work is done on "resolved".
  listener.onCall = [&](const Call& call) {
    if (call.kind != "resolved") return;
    // Calling back in from a listener neither deadlocks nor fails.
    browser->addServiceListener("_http._tcp.", &listener);
    browser->close();
    browser->unregisterAllServices();
    // After close, withdrawing is harmless but a new registration is refused with an error.
    EXPECT_THROW(browser->registerService("_ws._tcp.", "Brelvox late", 1, {}), MdnsError);
    // Comes last, so the test thread goes on just when all the calls above have returned.
    closed.set_value();
  };
  browser->addServiceListener("_ws._tcp.", &listener);
  announcer.registerService("_ws._tcp.", "Brelvox closer", 6123, {});
  // The wait is bounded, so a callback stuck in one of its calls fails this assertion.
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);

  // Nothing more arrives once closed: a responder still open sees the withdrawal, the closed one not.
  announcer.unregisterAllServices();
  ASSERT_TRUE(witness.waitFor("removed", "Brelvox closer"));
  browser.reset();
  // The list ends with "resolved": a "removed" here would mean that a call came after close.
  EXPECT_THAT(kindsFor(listener.calls(), "Brelvox closer"), ElementsAre("added", "resolved"));
}

TEST_F(MdnsResponderTest, RefusesServicesThatCannotBeAnnounced) {
  MdnsResponder responder("127.0.0.1");
  struct Case {
    const char* what;
    std::string type;
    std::string name;
    int port;
    std::vector<std::string> text;
  };
  // Each case breaks one rule and is otherwise valid. Where there is a limit it is exceeded by
  // one: 64 bytes of name against 63, port 65536 against 65535, and 256 bytes of record against
  // 255.
  const std::vector<Case> cases = {
      {"type", "http", "Brelvox x", 80, {}},
      {"empty name", "_http._tcp.", "", 80, {}},
      {"name past 63 bytes", "_http._tcp.", std::string(64, 'n'), 80, {}},
      {"port", "_http._tcp.", "Brelvox x", 65536, {}},
      {"empty record", "_http._tcp.", "Brelvox x", 80, {""}},
      {"record past 255 bytes", "_http._tcp.", "Brelvox x", 80, {std::string(256, 'r')}},
  };
  for (const Case& c : cases)
    EXPECT_THROW(responder.registerService(c.type, c.name, c.port, c.text), MdnsError) << c.what;
  EXPECT_THROW(responder.addServiceListener("_ws._tcp.", nullptr), MdnsError);
}

}  // namespace
}  // namespace brelvox
