/*
 * Describes one stored blob: whether it is there, its type, its content as a data URL, and its
 * address on the HTTP API. The file system is asked anew on each call, so answers can change
 * between calls. Settings, port and content type come from BLOBManager, and the host name from
 * ZephlinkChannel. toJSONObject ties these together into the view sent to clients.
 */
#include "zephlink/BLOBFile.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <QByteArray>
#include <QFile>

#include "zephlink/BLOBManager.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

namespace fs = std::filesystem;
namespace json = brelvox::json;

// Works byte by byte, so a UTF-8 character of two bytes becomes two escapes: "a b/é" gives
// "a+b%2F%C3%A9". The unsigned char matters, because isalnum is undefined for negative values and
// kHex is indexed by the upper four bits.
std::string urlFormEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '*' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

BLOBFile::BLOBFile(std::string folder, std::optional<std::string> context, std::string name)
    : path_((fs::path(folder) / name).string()), context_(std::move(context)), name_(std::move(name)) {}

// The error_code overload turns a file system error into false where the other one would throw.
bool BLOBFile::exists() const {
  std::error_code ec;
  return fs::exists(path_, ec);
}

bool BLOBFile::isDirectory() const {
  std::error_code ec;
  return fs::is_directory(path_, ec);
}

std::string BLOBFile::getContentType() const { return BLOBManager::getContentTypeFor(name_); }

std::string BLOBFile::getBase64StringBuffer() const {
  if (!exists()) return "";
  std::string text = "data:" + getContentType() + ";base64,";
  QFile file(QString::fromStdString(path_));
  if (!file.open(QIODevice::ReadOnly)) return text;
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return text;
  return text + bytes.toBase64().toStdString();
}

// Any exception, such as an unknown host name, is logged and gives nullopt, so toJSONObject just
// leaves "url" out.
std::optional<std::string> BLOBFile::getURL() const {
  try {
    Json settings = BLOBManager::getSettings();
    std::string base;
    if (const Json* full = json::find(settings, "fullApiMountPath"); full && full->is_string()) {
      base = full->get<std::string>();
    } else {
      auto host = ZephlinkChannel::getHostname();
      if (!host) throw std::runtime_error("The host name is not known");
      std::string mount = json::getString(settings, "apiMountPath", "/api/*");
      std::erase(mount, '*');
      base = "http://" + *host + ":" + std::to_string(BLOBManager::urlPort()) + mount;
    }
    // A context "channel.news" is addressed as "channel/news/blob/name", another context "docs" as
    // "blob/docs/name", and the root as "blob/name".
    if (!context_ || context_->empty()) return base + "blob/" + urlFormEncode(name_);
    static const std::string kChannelPrefix = "channel.";
    if (context_->rfind(kChannelPrefix, 0) == 0)
      return base + "channel/" + urlFormEncode(context_->substr(kChannelPrefix.size())) + "/blob/" + urlFormEncode(name_);
    return base + "blob/" + urlFormEncode(*context_) + "/" + urlFormEncode(name_);
  } catch (const std::exception& e) {
    ZephlinkServer::logError("NADA", e);
    return std::nullopt;
  }
}

Json BLOBFile::toJSONObject() const {
  Json view = Json::object();
  view["name"] = name_;
  if (context_) view["context"] = *context_;
  bool present = exists();
  view["exists"] = present;
  if (!present) return view;
  std::error_code ec;
  bool directory = isDirectory();
  view["size"] = directory ? int64_t{0} : static_cast<int64_t>(fs::file_size(path_, ec));
  if (auto url = getURL()) view["url"] = *url;
  if (directory)
    view["directory"] = true;
  else
    view["contentType"] = getContentType();
  return view;
}

}  // namespace zephlink
