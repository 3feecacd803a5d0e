#include "zephlink/server/ZephlinkServer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <typeinfo>

#include "platform/json/JsonFile.h"
#include "platform/Log.h"
#include "zephlink/ZephlinkMessage.h"

namespace zephlink {

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

std::string kindOf(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<std::string> ZephlinkServer::pathTokens(const std::string& path) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) tokens.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

std::string ZephlinkServer::generateBigAlphaKey() {
  // A connection id is what a member is addressed by: it must not be guessable from the time.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::mutex lock;
  std::lock_guard guard(lock);
  static std::random_device random;
  std::uniform_int_distribution<int> pick(0, 51);
  std::string key(10, 'a');
  for (auto& c : key) c = kLetters[pick(random)];
  return key;
}

bool ZephlinkServer::saveJSONObject(const std::string& file, const Json& object) {
  if (brelvox::saveJSONObject(file, object)) return true;
  logError("NADA", std::runtime_error("Could not write " + file));
  return false;
}

Json ZephlinkServer::loadJSONObject(const std::string& file) { return brelvox::loadJSONObject(file); }

void ZephlinkServer::logError(std::string_view sourceTag, const std::exception& failure) {
  std::string report = "(";
  report.append(sourceTag).append(") Exception - ").append(kindOf(failure)).append(": ").append(failure.what()).append("\n");
  std::function<void(const std::string&)> target;
  {
    std::lock_guard lock(sinkMutex());
    target = sink();
  }
  if (target) target(report);
}

void ZephlinkServer::logError(std::string_view sourceTag, std::exception_ptr failure) {
  try {
    if (!failure) throw std::invalid_argument("no failure given");
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (failure) {
      logError(sourceTag, e);
    } else {
      brelvox::log::failure("Logging Exception", e);
    }
  } catch (...) {
    logError(sourceTag, std::runtime_error("unknown failure"));
  }
}

void ZephlinkServer::setErrorSink(std::function<void(const std::string&)> sink_) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(sink_);
}

}  // namespace zephlink
