#include "platform/json/JsonFile.h"

#include <QFile>
#include <QSaveFile>

namespace brelvox {

Json loadJSONObject(const std::string& path, JsonFileStatus* status) {
  auto report = [&](JsonFileStatus s) {
    if (status) *status = s;
  };
  QFile file(QString::fromStdString(path));
  if (!file.exists()) {
    report(JsonFileStatus::Missing);
    return Json::object();
  }
  if (!file.open(QIODevice::ReadOnly)) {
    report(JsonFileStatus::Unreadable);
    return Json::object();
  }
  QByteArray bytes = file.readAll();
  bool skipped = false;
  auto parsed =
      json::parseSkippingDeep(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), &skipped);
  if (!parsed || !parsed->is_object()) {
    report(JsonFileStatus::Unreadable);
    return Json::object();
  }
  report(skipped ? JsonFileStatus::Partial : JsonFileStatus::Read);
  return std::move(*parsed);
}

bool saveJSONObject(const std::string& path, const Json& object) {
  std::string text;
  try {
    text = object.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return false;
  }
  // QSaveFile writes to a temporary file that is created with mode 0600 and renamed over the target,
  // so the secrets in it are never readable by others, not even for a moment.
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

}  // namespace brelvox
