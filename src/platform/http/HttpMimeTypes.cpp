/*
 * Maps a file name to a MIME type by its last suffix, ignoring case, through a fixed table
 * searched from the top. An unlisted suffix, or a name without one, gives an empty string.
 */
#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "platform/http/HttpServer.h"

namespace brelvox {

std::string HttpServer::knownMimeType(const std::string& fileName) {
  // Keys need their dot and must be in lower case, since the suffix is lowered before the
  // comparison and an upper-case key would never match.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".shtm", "text/html"},
      {".shtml", "text/html"},
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".xml", "text/xml"},
      {".csv", "text/csv"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".webp", "image/webp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".woff", "application/font-woff"},
      {".woff2", "application/font-woff2"},
      {".ttf", "application/font-sfnt"},
      {".otf", "application/font-sfnt"},
      {".eot", "application/vnd.ms-fontobject"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/x-gunzip"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "application/ogg"},
      {".oga", "audio/ogg"},
      {".wav", "audio/x-wav"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".manifest", "text/cache-manifest"},
      {".webmanifest", "application/manifest+json"},
  };
  auto dot = fileName.rfind('.');
  // A slash after the last dot means the dot belongs to a folder: "site.d/readme" has no suffix.
  if (dot == std::string::npos || fileName.find('/', dot) != std::string::npos) return {};
  std::string suffix = fileName.substr(dot);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  // The whole suffix must match, so ".htm" cannot catch ".html" and the order of rows is free.
  // "logs.tar.GZ" is looked up as ".gz" and gives "application/x-gunzip".
  for (const auto& [known, type] : kTypes)
    if (suffix == known) return std::string(type);
  return {};
}

}  // namespace brelvox
