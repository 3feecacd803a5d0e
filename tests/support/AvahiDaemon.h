#pragma once
// A private avahi-daemon for a test, on a private system bus. The daemon runs in a network namespace of
// its own whose only interface is loopback (and a mount namespace with its own /run, where it keeps its
// pid file and socket), so tests run side by side and none of its packets can leave the machine. The
// bus is a dbus-daemon listening on a socket in the fixture's temporary folder. Both are ended by their
// pids and the folder is removed when the object goes. Needs root (or CAP_SYS_ADMIN) for the
// namespaces, as CI and the developers' machines have.
//
// The primary fixture points this process at its bus (DBUS_SYSTEM_BUS_ADDRESS), so MdnsResponders made
// here talk to its daemon. libdbus reads that address once per process and keeps it, so every primary
// fixture of a process serves its bus on the same socket (processBusAddress()), one fixture at a time;
// each case still gets a bus and a daemon of its own. A peer fixture joins the primary's network
// namespace with a daemon and a bus of its own: another host on the same loopback network, reached
// through avahi-utils tools only.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QStringList>

#include <sys/types.h>

class QTemporaryDir;

namespace brelvox::test {

class AvahiDaemon {
 public:
  AvahiDaemon();
  // A peer on the loopback network of *primary, which must outlive it.
  explicit AvahiDaemon(const AvahiDaemon* primary);
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  // The system bus address of this process's primary fixtures; nothing serves it while none lives.
  static std::string processBusAddress();

  // False, with error() telling why, when the bus or the daemon could not be started.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& busAddress() const { return busAddress_; }
  // The daemon's log so far, for failure messages.
  std::string log() const;

  // Ends avahi-daemon by its pid and waits for it; the bus stays up.
  void stopDaemon();
  // Starts avahi-daemon again in the same network; true once it serves clients.
  bool startDaemon();

  // Runs an avahi-utils tool against this fixture's daemon to its end: its standard output, or nullopt
  // when it failed or ran past timeoutMs.
  std::optional<std::string> runTool(const QStringList& args, int timeoutMs = 10000) const;
  // Starts a long-running tool (avahi-publish) against this daemon; ended by stopTool or the destructor.
  pid_t startTool(const QStringList& args);
  void stopTool(pid_t pid);

 private:
  AvahiDaemon(const AvahiDaemon* primary, bool pointProcessAtBus);
  bool writeConfigs();
  bool startBus();
  bool waitUntilServing(int timeoutMs);

  std::unique_ptr<QTemporaryDir> dir_;
  const AvahiDaemon* primary_ = nullptr;
  bool pointsProcessAtBus_ = false;
  std::optional<std::string> previousBusAddress_;
  QString socketPath_;
  std::string busAddress_;
  std::string error_;
  pid_t busPid_ = -1;
  pid_t daemonPid_ = -1;
  int networkFd_ = -1;  // keeps the namespace alive across daemon restarts, and lets peers join it
  std::set<pid_t> tools_;
};

}  // namespace brelvox::test
