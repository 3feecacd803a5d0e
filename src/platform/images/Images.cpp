/*
 * Loads covers from the web or from Qt resources, scales them and keeps the results by size and
 * source. One mutex guards both the image map and the list of downloaded keys, and getCachedImage
 * holds it while the helpers change them. An image dropped from the cache lives on for callers
 * that still hold it.
 */
#include "platform/images/Images.h"

#include <deque>
#include <map>
#include <mutex>

#include <QFile>
#include <QPainter>

#include "platform/net/HttpClient.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

std::mutex& cacheMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, Artwork>& cache() {
  static std::map<std::string, Artwork> images;
  return images;
}

// The keys of downloaded images in the cache, the most recently fetched last.
std::deque<std::string>& downloadedKeys() {
  static std::deque<std::string> keys;
  return keys;
}

// Stored resources are few; downloads are one per song, so only the latest are kept.
void keepDownloaded(const std::string& key) {
  auto& keys = downloadedKeys();
  keys.push_back(key);
  // A key is added only after a cache miss, so it stands in the list once and dropping the front
  // removes the oldest download.
  while (keys.size() > kKeptDownloads) {
    cache().erase(keys.front());
    keys.pop_front();
  }
}

bool parseNumber(const std::string& text, double& out) {
  try {
    size_t used = 0;
    out = std::stod(text, &used);
    // The whole text must be a number: "2a" stops after one character and is refused. Empty text
    // makes stod throw.
    return used == text.size() && out >= 0;
  } catch (const std::exception&) {
    return false;
  }
}


}  // namespace

QImage decodeImage(const QByteArray& bytes) {
  QImage image;
  image.loadFromData(bytes);
  return image;
}

// Takes either pixels or a factor: for a 300 by 200 image "100x100" gives exactly that, without
// keeping the proportions, and "0.5" gives 150 by 100. A null image comes back for a bad size or
// one that falls below a pixel.
QImage resizeImage(const QImage& image, const std::string& size) {
  if (image.isNull()) return {};
  const double w0 = image.width(), h0 = image.height();
  double w = 0, h = 0;
  auto x = size.find('x');
  if (x != std::string::npos) {
    if (!parseNumber(size.substr(0, x), w) || !parseNumber(size.substr(x + 1), h)) return {};
  } else {
    double f = 0;
    if (!parseNumber(size, f)) return {};
    w = w0 * f;
    h = h0 * f;
  }
  const int tw = static_cast<int>(w), th = static_cast<int>(h);
  if (tw <= 0 || th <= 0) return {};
  // Painted onto a transparent ARGB canvas first, so scaling starts from one format whatever the
  // source had.
  QImage argb(image.size(), QImage::Format_ARGB32);
  argb.fill(Qt::transparent);
  {
    QPainter p(&argb);
    p.drawImage(0, 0, image);
  }
  return argb.scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

Artwork getCachedImage(const std::string& source, const std::string& size) {
  // Held through the download as well: a second caller for the same cover waits and then finds it
  // cached, but so do callers for other covers. Failures are not stored, so the next call tries
  // again.
  std::lock_guard lock(cacheMutex());
  const std::string key = size + "-" + source;
  auto found = cache().find(key);
  if (found != cache().end()) return found->second;
  try {
    QImage image;
    if (source.starts_with("http://") || source.starts_with("https://")) {
      log::err("Downloading " + source + " ...");
      auto response = HttpClient(kCoverDeadlineMs, static_cast<size_t>(kMaxCoverBytes)).get(source);
      if (!response.ok()) throw std::runtime_error("HTTP " + std::to_string(response.status) + " " + response.error);
      image = decodeImage(QByteArray::fromStdString(response.body));
    } else if (source.starts_with("/")) {
      log::errPart("READING " + source + " ...");
      // The colon makes it a Qt resource path: "/a.png" opens ":/a.png".
      QFile file(":" + QString::fromStdString(source));
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no stored resource " + source);
      image = decodeImage(file.readAll());
    } else {
      return nullptr;
    }
    if (image.isNull()) return nullptr;
    QImage scaled = resizeImage(image, size);
    if (scaled.isNull()) throw std::runtime_error("cannot scale to " + size);
    auto art = std::make_shared<const QImage>(std::move(scaled));
    cache().emplace(key, art);
    if (!source.starts_with("/")) keepDownloaded(key);
    return art;
  } catch (const std::exception& e) {
    log::failure("getCachedImage " + source, e);
    return nullptr;
  }
}

}  // namespace brelvox
