// Where the application meets its remote services: the web server, the relay link and the Ombrix link.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QAction>
#include <QMetaObject>
#include <QThread>

#include "app/Brelvox.h"
#include "app/links/ZephlinkInterface.h"
#include "app/ui/CopyOrGo.h"
#include "app/ui/LibrarySearch.h"
#include "app/web/WebHosts.h"
#include "app/web/WebServer.h"
#include "platform/Log.h"
#include "platform/net/HostIdentity.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {

// Shows the address in a modal dialog and returns once it is closed, whichever thread calls; a
// waiting thread can be released earlier.
void Brelvox::browseTo(const std::string& url) {
  auto show = [this, url] {
    CopyOrGo dialog(this, url);
    dialog.exec();
  };
  if (QThread::currentThread() == thread()) {
    show();
    return;
  }
  // Another thread waits until the dialog is closed, but never past shutdown or a service being
  // switched off: the GUI thread may be joining that very thread then.
  const int generation = browseRelease_;
  struct Wait {
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
  };
  // Shared with the queued call because this thread may give up first; the dialog can then still
  // close later and mark a Wait that exists.
  auto wait = std::make_shared<Wait>();
  postQueued(this, [show, wait] {
    show();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->closed.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  // Neither a raised browseRelease_ nor a cleared keepRunning_ signals the condition variable, so
  // the loop wakes every 100 ms to look at them.
  while (!wait->done && keepRunning_ && browseRelease_ == generation)
    wait->closed.wait_for(lock, std::chrono::milliseconds(100));
}

std::string Brelvox::webInterfaceURL() const { return getWebInterfaceURL(); }

void Brelvox::setWebServerState(bool on) {
  settings_.put("webServer", on);
  // Raised before setState, so a server thread waiting in browseTo lets go before the server is
  // stopped.
  if (!on) ++browseRelease_;
  webServer_->setState(on);
  onGuiThread([this, on] { openWebMenuItem_->setEnabled(on); });
}

void Brelvox::setZephlinkState(bool on) {
  settings_.put("zephlink", on);
  onGuiThread([this, on] { openVantrelMenuItem_->setEnabled(on); });
  // Switching on while a link exists keeps that link and doesn't create a second one.
  if (on && !zephlinkInterface_.get()) {
    const std::string url = options_.relayUrl.empty()
                                ? "wss://" + settings_.getString(kRelayHostKey, kRelayHostDefault) + "/channel/"
                                : options_.relayUrl;
    zephlink::ZephlinkClient::Options relay;
    relay.connectDelayMs = options_.relayConnectDelayMs;
    zephlinkInterface_.set(ZephlinkInterface::create(*this, url, relay));
  } else if (!on) {
    ++browseRelease_;
    // The exchange takes the link out before shutting it down, so other threads find none from
    // then on and only one caller shuts it down.
    if (auto link = zephlinkInterface_.exchange(nullptr)) link->shutdown();
  }
}

void Brelvox::setOmbrixProtocol(bool on) {
  settings_.put("ombrixProtocol", on);
  if (!on) {
    log::err("Disabled ombrix");
    return;
  }
  log::err("Enabled ombrix");
  // Runs as a task so that finding the local address and connecting don't hold up the caller.
  TaskRunner::shared().run("Ombrix access point", [this] {
    // The trailing dot matters: without it, an address in 10.10.100 would match too.
    if (options_.localIP().rfind("10.10.10.", 0) == 0) {
      log::err("Found AP IP");
      linkOmbrixDevice(options_.ombrixAccessPointUrl, "OmbrixHotspot");
    } else if (auto link = ombrixConnection_.get()) {
      link->connect();
    }
  });
}

void Brelvox::linkOmbrixDevice(const std::string& url, const std::string& name) {
  auto link = std::make_shared<OmbrixConnection>(
      ombrixDeviceId_, url, name, ombrixListener_, settings_,
      [this](const OmbrixConnection* self) { return keepRunning_ && ombrixConnection_.get().get() == self; },
      options_.ombrixTimings);
  // Set before start, because the link's own check would otherwise find that it isn't current.
  ombrixConnection_.set(link);
  link->start();
}

void Brelvox::propertyChange(const PropertyChangeEvent& event) {
  log::err("Ombrix propertyChange " + event.propertyName);
  // Absent and non-integer values are ignored, so the branches below can rely on value.
  if (!event.newValue || !event.newValue->is_number_integer()) return;
  const int64_t value = event.newValue->get<int64_t>();
  try {
    if (event.propertyName == "whiteButton" || event.propertyName == "blackButton") {
      if (value != 1 || !settings_.getBool("remoteTransportControl", true)) return;
      if (event.propertyName == "whiteButton") {
        if (isPlaying_)
          pause();
        else
          play();
        return;
      }
      const int64_t now = options_.clock();
      // Clicks less than 1001 ms after the last accepted one are dropped: after one at 5000, 5900
      // is ignored and 6001 passes. Dropped clicks don't extend the wait.
      if (now - lastNextClickMillis_ < 1001) return;
      lastNextClickMillis_ = now;
      next();
    } else if (event.propertyName == "slider1") {
      // The range check protects the lookup in volumeMap, which has 128 entries, 0 to 127.
      if (value < 0 || value > 127 || !settings_.getBool("remoteVolumeControl", true)) return;
      // While the volume is faded or a fade is running, the slider is ignored so that it can't
      // work against the fade.
      if (isFaded_ || fadeDirection_ != 0) return;
      const int volume = volumeMap()[static_cast<size_t>(value)];
      log::err("Slider 1 volume request = " + std::to_string(volume));
      setVolume(volume);
    }
  } catch (const std::exception& e) {
    log::failure("Ombrix " + event.propertyName, e);
  }
}

void Brelvox::openVantrel() {
  // Does nothing without a relay link.
  if (!zephlinkInterface_.get()) return;
  browseTo("https://" + settings_.getString(kMakerWebHostKey, kMakerWebHostDefault) + "/projects/brelvox/remote?s=" +
           ZephlinkInterface::localMAC());
}

void Brelvox::searchLibraryDialog() {
  // The player is looked up again for each chosen track, so a change of player midway sends the
  // rest to the new one.
  for (const TrackPtr& track : LibrarySearch::showDialog(this, "Enqueue", *this)) requirePlayer()->enqueue(track);
}

void Brelvox::publishState(const PlayerState& message) {
  webServer_->setLastState(message);
  webServer_->broadcastJSONObject(*message);
  // The local copy keeps the link alive during send, even if setZephlinkState takes it out
  // meanwhile.
  if (auto link = zephlinkInterface_.get()) link->send(*message);
}

// Goes to the same receivers as publishState but leaves the web server's last state as it was.
void Brelvox::publishControlFlag(const Json& message) {
  webServer_->broadcastJSONObject(message);
  if (auto link = zephlinkInterface_.get()) link->send(message);
}

int Brelvox::webSocketCount() const { return webServer_->sessionCount(); }

int Brelvox::relayConnectionCount() const {
  auto link = zephlinkInterface_.get();
  // No link and a link without connections both count as 0.
  return link ? link->getConnectionCount() : 0;
}

// From another thread the change runs after this returns, so it must capture its values by copy,
// as the setters above do.
void Brelvox::onGuiThread(std::function<void()> change) {
  if (QThread::currentThread() == thread())
    change();
  else
    postQueued(this, std::move(change));
}

}  // namespace brelvox
