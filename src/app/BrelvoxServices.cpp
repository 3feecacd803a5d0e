// Where the application meets its remote services: the web server, the relay link and the Ombrix link.
#include "app/BrelvoxServices.h"

#include "api/GamepadController.h"
#include "api/spotify/SpotifyRemote.h"
#include "app/links/ZephlinkInterface.h"
#include "app/web/WebHosts.h"
#include "app/web/WebServer.h"
#include "platform/gamepad/GamepadInput.h"
#include "platform/Log.h"
#include "platform/mdns/Mdns.h"
#include "platform/net/HostIdentity.h"

namespace brelvox {

// The table is built on the first call and then shared. Integer division rounds down: 127 gives
// 100, 64 gives 6400 / 127 = 50, and both 0 and 1 give 0, so the lowest two slider positions are
// silent.
const std::array<int, 128>& BrelvoxServices::volumeMap() {
  static const std::array<int, 128> map = [] {
    std::array<int, 128> m{};
    for (int i = 0; i < 128; ++i) m[i] = i * 100 / 127;
    return m;
  }();
  return map;
}

BrelvoxServices::BrelvoxServices(CommandHub& hub, const BrelvoxOptions& options)
    : hub_(hub), settings_(hub.settings()), options_(options), ombrixDeviceId_(ombrixDeviceIdFor(hub.hostname())) {
  // options_ is this object's own copy, so filling in the default leaves the caller's options as
  // they were. A lookup supplied by the caller is kept.
  if (!options_.localIP) options_.localIP = [] { return getLocalIP(); };
  try {
    controllerEnvironment_ = GamepadEnvironment::defaultEnvironment();
  } catch (const std::exception& e) {
    // A failure here costs only the controllers: it is logged, controllerEnvironment_ stays null
    // and construction goes on.
    log::failure("game controllers", e);
  }
  ombrixListener_ = makePropertyChangeListener([this](const PropertyChangeEvent& e) { propertyChange(e); });
  webServer_ = std::make_unique<WebServer>(hub_, options_.webServerPort);
  webServer_->setAccessCodeLookup(&SpotifyRemote::accessCodeTargetFor);
}

BrelvoxServices::~BrelvoxServices() {
  // The server's and the controllers' threads call into the hub, so they end before anything else.
  webServer_.reset();
  // Returns at once when the owner has already called shutdown(), because shutDown_ is set by the
  // first call.
  shutdown();
}

// Each setter writes its value back, so a setting that was absent is stored with the default used
// here: web server on, the other two off.
void BrelvoxServices::start() {
  setOmbrixProtocol(settings_.getBool("ombrixProtocol", false));
  setWebServerState(settings_.getBool("webServer", true));
  setZephlinkState(settings_.getBool("zephlink", false));
}

void BrelvoxServices::shutdown() {
  if (std::exchange(shutDown_, true)) return;
  // The link leaves the slot before it is shut down, so a publishState() running meanwhile finds
  // no link, while the local pointer keeps the object alive until its shutdown returns.
  if (auto link = zephlinkInterface_.exchange(nullptr)) link->shutdown();
  releaseGamepads();
  ombrixConnection_.set(nullptr);
  shutDownMDNS();
}

std::string BrelvoxServices::webInterfaceURL() const { return getWebInterfaceURL(); }

void BrelvoxServices::setWebServerState(bool on) {
  settings_.put("webServer", on);
  webServer_->setState(on);
  hub_.view().showCommandEnabled("openweb", on);
}

void BrelvoxServices::setZephlinkState(bool on) {
  settings_.put("zephlink", on);
  hub_.view().showCommandEnabled("openvantrel", on);
  // Switching on again while a link exists keeps that link. The address is read only when a link
  // is made, so a changed relay host counts after the link has been off and on again.
  if (on && !zephlinkInterface_.get()) {
    const std::string url = options_.relayUrl.empty()
                                ? "wss://" + settings_.getString(kRelayHostKey, kRelayHostDefault) + "/channel/"
                                : options_.relayUrl;
    zephlink::ZephlinkClient::Options relay;
    relay.connectDelayMs = options_.relayConnectDelayMs;
    zephlinkInterface_.set(ZephlinkInterface::create(hub_, url, relay));
  } else if (!on) {
    if (auto link = zephlinkInterface_.exchange(nullptr)) link->shutdown();
  }
}

void BrelvoxServices::setOmbrixProtocol(bool on) {
  settings_.put("ombrixProtocol", on);
  if (!on) {
    log::err("Disabled ombrix");
    return;
  }
  log::err("Enabled ombrix");
  // The address lookup and the linking run as a task, so the caller does not wait for them.
  TaskRunner::shared().run("Ombrix access point", [this] {
    // rfind with position 0 matches only at the start of the text. The closing dot of the prefix
    // matters: without it, a third number of 100 would match as well.
    if (options_.localIP().rfind("10.10.10.", 0) == 0) {
      log::err("Found AP IP");
      linkOmbrixDevice(options_.ombrixAccessPointUrl, "OmbrixHotspot");
    } else if (auto link = ombrixConnection_.get()) {
      link->connect();
    }
  });
}

void BrelvoxServices::linkOmbrixDevice(const std::string& url, const std::string& name) {
  // The link can ask whether it is still the current one. The answer compares its pointer with the
  // slot, so it turns false once another link is stored, the slot is cleared or the hub stops
  // running.
  auto link = std::make_shared<OmbrixConnection>(
      ombrixDeviceId_, url, name, ombrixListener_, settings_,
      [this](const OmbrixConnection* self) { return hub_.isRunning() && ombrixConnection_.get().get() == self; },
      options_.ombrixTimings);
  // Stored before start(), because until then the link's check for being current would answer
  // false.
  ombrixConnection_.set(link);
  link->start();
}

void BrelvoxServices::propertyChange(const PropertyChangeEvent& event) {
  log::err("Ombrix propertyChange " + event.propertyName);
  // Events without a new value, or with one that is not a whole number (1.0 counts as a float),
  // are dropped here.
  if (!event.newValue || !event.newValue->is_number_integer()) return;
  const int64_t value = event.newValue->get<int64_t>();
  if (event.propertyName == "whiteButton" || event.propertyName == "blackButton") {
    if (value != 1 || !settings_.getBool("remoteTransportControl", true)) return;
    if (event.propertyName == "whiteButton") {
      if (hub_.isPlaying())
        hub_.pause();
      else
        hub_.play();
      return;
    }
    const int64_t now = options_.clock();
    // A skip passes only 1001 ms or more after the last accepted one. Dropped presses do not move
    // the mark: after one at 5000, a press at 5900 is dropped and one at 6001 passes.
    if (now - lastNextClickMillis_ < 1001) return;
    lastNextClickMillis_ = now;
    hub_.next();
  } else if (event.propertyName == "slider1") {
    // The range check must come before the lookup below: the table has 128 entries, and a negative
    // value would become a huge index.
    if (value < 0 || value > 127 || !settings_.getBool("remoteVolumeControl", true)) return;
    // The hub's worker checks the same two conditions again, since a fade can begin while the
    // command is still waiting.
    if (hub_.isFaded() || hub_.fadeDirection() != 0) return;
    const int volume = volumeMap()[static_cast<size_t>(value)];
    log::err("Slider 1 volume request = " + std::to_string(volume));
    hub_.setVolume(volume);
  }
}

std::string BrelvoxServices::vantrelURL() const {
  if (!zephlinkInterface_.get()) return {};
  return "https://" + settings_.getString(kMakerWebHostKey, kMakerWebHostDefault) + "/projects/brelvox/remote?s=" +
         ZephlinkInterface::localMAC();
}

void BrelvoxServices::publishState(const PlayerState& message) {
  // The message is dereferenced below, so it must not be null.
  webServer_->setLastState(message);
  webServer_->broadcastJSONObject(*message, "state");
  if (auto link = zephlinkInterface_.get()) link->send(*message);
}

void BrelvoxServices::sendControlFlag(const char* key, bool value) {
  Json message = Json::object();
  message[key] = value;
  publishControlFlag(message);
}

void BrelvoxServices::publishControlFlag(const Json& message) {
  webServer_->broadcastJSONObject(message);
  if (auto link = zephlinkInterface_.get()) link->send(message);
}

int BrelvoxServices::webSocketCount() const { return webServer_->sessionCount(); }

std::optional<int64_t> BrelvoxServices::artworkStamp(const Artwork& current) {
  return webServer_->artworkStamp(current);
}

int BrelvoxServices::relayConnectionCount() const {
  // One copy of the pointer serves both the test and the call, so a link switched off in between
  // stays alive until this returns.
  auto link = zephlinkInterface_.get();
  return link ? link->getConnectionCount() : 0;
}

}  // namespace brelvox
