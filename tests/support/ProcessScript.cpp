#include "support/ProcessScript.h"

namespace brelvox::test {

ScriptedLauncher::ScriptedLauncher(Responder responder) : responder_(std::move(responder)) {}

std::shared_ptr<ScriptedLauncher> ScriptedLauncher::recordingSystem() {
  return std::make_shared<ScriptedLauncher>(
      [real = ProcessLauncher::system()](const std::vector<std::string>& command) { return real->run(command); });
}

void ScriptedLauncher::answerWith(std::optional<std::string> text) {
  respondWith([text = std::move(text)](const std::vector<std::string>&) { return text; });
}

void ScriptedLauncher::respondWith(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::optional<std::string> ScriptedLauncher::run(const std::vector<std::string>& command) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    responder = responder_;
  }
  return responder ? responder(command) : std::optional<std::string>("");
}

std::vector<std::vector<std::string>> ScriptedLauncher::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

size_t ScriptedLauncher::runs() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

std::vector<std::string> ScriptedLauncher::lastArguments() const {
  std::lock_guard lock(mutex_);
  if (commands_.empty()) return {};
  return {commands_.back().begin() + 1, commands_.back().end()};
}

void ScriptedLauncher::forget() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

}  // namespace brelvox::test
