// A channel's creation, files and per-second statistics.
#include "zephlink/ZephlinkChannel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "zephlink/PropertyLimits.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

namespace json = brelvox::json;
namespace fs = std::filesystem;

namespace {

// Makes one level only, so the parent must exist. The result rests on the second check rather than
// on create_directory, so a folder that someone else made in between counts as success. Errors
// give false instead of throwing.
bool makeFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directory(folder, ec);
  return fs::is_directory(folder, ec);
}

}  // namespace

ZephlinkChannel::ZephlinkChannel(Key, std::string name)
    : name_(std::move(name)), roots_(std::make_shared<const MemberList>()) {
  lastAccess_ = now();
  createdAt_ = lastAccess_.load();
  // Asking for the path also creates the root and channel folders when they are missing.
  auto propertiesFile = getPropertiesFile();
  std::error_code ec;
  if (propertiesFile && fs::exists(*propertiesFile, ec))
    properties_.replace(
        SharedJsonObject::fitted(ZephlinkServer::loadJSONObject(*propertiesFile), PropertyLimits::kChannel));
  // Read after the properties are loaded, since they decide whether the log is opened. A missing
  // or unreadable value means logging is on.
  auto logAllowed = properties_.get("log");
  bool logging = !logAllowed || json::readBool(*logAllowed).value_or(true);
  auto logFile = getLogFile();
  if (logging && logFile) {
    try {
      log_.open(*logFile);
    } catch (const std::exception& e) {
      // A log that cannot be opened is reported, but the channel is still made.
      ZephlinkServer::logError("NADA", e);
    }
  }
}

ZephlinkChannel::~ZephlinkChannel() {
  // What this channel still holds would otherwise keep counting against its addresses after it is
  // gone.
  std::lock_guard lock(chargesMutex_);
  PropertyLedger::releaseAll(charges_);
}

std::optional<std::string> ZephlinkChannel::getChannelFolder() const {
  auto root = getChannelRoot();
  // A name such as ".." or "a/b" would reach outside the root, so such channels keep no files.
  if (!root || !isPlainName(name_)) return std::nullopt;
  if (!makeFolder(*root)) return std::nullopt;
  fs::path folder = fs::path(*root) / name_;
  if (!makeFolder(folder)) return std::nullopt;
  return folder.string();
}

std::optional<std::string> ZephlinkChannel::getPropertiesFile() const {
  auto folder = getChannelFolder();
  if (!folder) return std::nullopt;
  return (fs::path(*folder) / "properties.json").string();
}

std::optional<std::string> ZephlinkChannel::getLogFile() const {
  auto folder = getChannelFolder();
  if (!folder) return std::nullopt;
  return (fs::path(*folder) / "channel.log").string();
}

bool ZephlinkChannel::saveProperties() {
  auto file = getPropertiesFile();
  // Without a channel folder nothing is kept on disk, so there is nothing to save.
  if (!file) return true;
  return ZephlinkServer::saveJSONObject(*file, *properties_.snapshot());
}

bool ZephlinkChannel::saveIfDirty() {
  // Clearing the flag before saving means a change made during the save sets it again and gets a
  // save of its own. A failed save puts the flag back for the next try.
  if (!propertiesDirty_.exchange(false)) return true;
  if (saveProperties()) return true;
  propertiesDirty_ = true;
  return false;
}

void ZephlinkChannel::hibernate() {
  // Saves whether or not the flag is set.
  saveProperties();
  if (log_.isSet()) {
    try {
      log_.close();
    } catch (const std::exception& e) {
      ZephlinkServer::logError("NADA", e);
    }
  }
}

void ZephlinkChannel::setPermanent() {
  properties_.put("permanent", Json(true));
  // Set after the value: the other way round, a save in between could clear the flag and write the
  // old properties.
  propertiesDirty_ = true;
}

bool ZephlinkChannel::isPermanent() const {
  auto value = properties_.get("permanent");
  return value && json::readBool(*value).value_or(false);
}

void ZephlinkChannel::writeLog(const ZephlinkMessage& message) {
  if (!message.canBeLogged() || message.isType("pulse") || !log_.isSet()) return;
  // Looked up for each message, so switching the property off stops logging without closing the
  // file.
  auto allowed = properties_.get("log");
  if (allowed && !json::readBool(*allowed).value_or(true)) return;
  try {
    log_.write(message.toString());
  } catch (const std::exception& e) {
    ZephlinkServer::logError("NADA", e);
  }
}

void ZephlinkChannel::tickStatistics() {
  // exchange reads and resets in one step, so a message counted meanwhile falls into the next tick
  // instead of being lost.
  msgTxPerSecond_ = txCount_.exchange(0);
  msgRxPerSecond_ = rxCount_.exchange(0);
  float sum = 0;
  float count = 0;
  auto list = members();
  for (const auto& member : *list) {
    auto properties = member.session->getProperties();
    auto ping = properties->find("_ping");
    // Members without a ping stay out of the average, while an unreadable one counts as 0. Pings
    // of 20 and 31 plus a member without one give 51 / 2, cut to 25.
    if (ping == properties->end()) continue;
    sum += static_cast<float>(json::readInt(*ping).value_or(0));
    count += 1;
  }
  float average = count > 0 ? std::trunc(sum / count) : 0.0f;
  // The largest int32 rounds up to 2147483648 as a float, which would not fit the cast below.
  // Taking off 128 gives 2147483520, the next lower float.
  average = std::clamp(average, static_cast<float>(std::numeric_limits<int32_t>::min()),
                       static_cast<float>(std::numeric_limits<int32_t>::max()) - 128.0f);
  pingAvg_ = static_cast<int32_t>(average);
  if (log_.isSet()) {
    try {
      // Written lines stay buffered until this flush, so the tick bounds how long they wait to
      // reach the file.
      log_.flush();
    } catch (const std::exception& e) {
      ZephlinkServer::logError("NADA", e);
    }
  }
}

}  // namespace zephlink
