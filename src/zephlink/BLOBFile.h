#pragma once
// One file of the blob store: its folder, its context (the folder's name within the store, or none for
// the root) and its name, with its JSON view and its address on the server's HTTP API.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Json.h"

namespace zephlink {

using brelvox::Json;

class BLOBFile {
 public:
  BLOBFile(std::string folder, std::optional<std::string> context, std::string name);

  const std::string& getPath() const { return path_; }
  const std::string& getName() const { return name_; }
  const std::optional<std::string>& getContext() const { return context_; }
  bool exists() const;
  bool isDirectory() const;

  std::string getContentType() const;
  // "data:" + content type + ";base64," + the file's bytes in Base64; "" when the file does not exist;
  // the part before the Base64 alone when it cannot be read.
  std::string getBase64StringBuffer() const;
  std::optional<std::string> getURL() const;
  Json toJSONObject() const;

 private:
  std::string path_;
  std::optional<std::string> context_;
  std::string name_;
};

// application/x-www-form-urlencoded form of text (UTF-8, a space becomes "+").
std::string urlFormEncode(const std::string& text);

}  // namespace zephlink
