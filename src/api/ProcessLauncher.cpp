/*
 * Runs outside player tools, reads numbers and pieces out of their answers, and frames the
 * backends built on them. An operation goes through launch to the launcher, which returns the
 * decoded output, nullopt when the tool did not start, or throws. State reads pass through the
 * kept record, so a tool runs only when that record is stale. Interruption is a one-way flag held
 * both in the backend and in the system launcher.
 */
#include "api/ProcessLauncher.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include <QByteArray>
#include <QMessageBox>
#include <QString>

#include "platform/system/Process.h"

namespace brelvox {

namespace {

class SystemProcessLauncher : public ProcessLauncher {
 public:
  explicit SystemProcessLauncher(int timeoutMs) : timeoutMs_(timeoutMs) {}

  std::optional<std::string> run(const std::vector<std::string>& command) override {
    using Status = ProcessOutcome::Status;
    const std::string tool = command.empty() ? std::string() : command.front();
    // Refuses before a process is started; runProcess gets the address of the same flag, so
    // setting it also cancels a run already under way.
    if (interrupted_) throw ProcessRunError(tool + " was interrupted");
    ProcessOutcome outcome =
        runProcess(command, {.timeoutMs = timeoutMs_, .maxOutputBytes = kMaxAnswerBytes, .cancel = &interrupted_});
    switch (outcome.status) {
      case Status::Finished:
        break;
      case Status::NotStarted:
        // A tool that did not start is reported by value, not by exception, so callers can tell it
        // from one that started and failed.
        return std::nullopt;
      case Status::TimedOut:
        throw ProcessTimeoutError(tool + " timed out after " + std::to_string(timeoutMs_) + " ms and was killed",
                                  timeoutMs_);
      case Status::Cancelled:
        throw ProcessRunError(tool + " was interrupted");
      case Status::TooMuchOutput:
        throw ProcessRunError(tool + " printed more than " + std::to_string(kMaxAnswerBytes) + " bytes");
    }
    // Bytes the local character set cannot read become U+FFFD, so a record never holds invalid UTF-8.
    return QString::fromLocal8Bit(QByteArray::fromStdString(outcome.output)).toStdString();
  }

  void interrupt() override { interrupted_ = true; }

 private:
  int timeoutMs_;
  std::atomic<bool> interrupted_{false};
};

// The cast matters because std::isdigit is undefined for negative values, which bytes above 127
// have where char is signed.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Length of the run of digits at the start of text.
size_t digitRun(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

// Whole seconds as an integer, others with one decimal: 5000 gives "5", 300 gives "0.3".
std::string secondsText(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Rounds to the nearest tenth: 1250 gives 1300 / 100 = 13, printed as "1.3", and 1960 gives 20,
  // printed as "2.0".
  const int tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// std::from_chars accepts a leading minus but no plus, so one plus is dropped first.
std::string_view withoutPlus(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::shared_ptr<ProcessLauncher> ProcessLauncher::system(int timeoutMs) {
  return std::make_shared<SystemProcessLauncher>(timeoutMs);
}

namespace answer {

// The pieces are views into text, so its storage must outlive them.
std::vector<std::string_view> splitSkippingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // With "a,,b" and a comma, start goes 0, 2, 3, 5: the empty piece at 2 is skipped and 5 ends the
  // loop. Empty text yields no pieces.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::optional<int64_t> readTruncatedNumber(std::string_view text) {
  // The grammar is checked here: from_chars alone would also take "inf", "nan" and hex digits.
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  const size_t whole = digitRun(rest);
  rest.remove_prefix(whole);
  size_t fraction = 0;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    fraction = digitRun(rest);
    rest.remove_prefix(fraction);
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "-" do not.
  if (whole + fraction == 0) return std::nullopt;
  if (!rest.empty() && (rest[0] == 'e' || rest[0] == 'E')) {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
    const size_t exponent = digitRun(rest);
    if (exponent == 0) return std::nullopt;
    rest.remove_prefix(exponent);
  }
  if (!rest.empty()) return std::nullopt;
  const std::string_view number = withoutPlus(text);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // The bound lies just under 2^63, about 9.22e18; converting a double outside the int64_t range
  // would be undefined behaviour.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<int> readDecimalInt(std::string_view text) {
  std::string_view number = withoutPlus(text);
  // A shorter number means a plus was dropped. Without this check "+-5" would become "-5" and be
  // read as -5.
  if (number.size() < text.size() && !number.empty() && number[0] == '-') return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Text left over, as in "12abc", and values too large for an int are both refused.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace answer

// The first record is stamped with the current time, so it counts as fresh and the first reads may
// return it without running a tool. The clock is copied into state_, not moved, because the same
// call also invokes it.
ProcessPlayerRemote::ProcessPlayerRemote(ProcessLauncherPtr launcher, Clock clock, std::string playerName,
                                         const std::string& noConnectionTitle)
    : launcher_(launcher ? std::move(launcher) : ProcessLauncher::system()),
      playerName_(std::move(playerName)),
      state_(clock, std::make_shared<const Json>(record::makeErrorRecord(noConnectionTitle, clock()))) {}

void ProcessPlayerRemote::configure(QWidget* parent) {
  QMessageBox box(QMessageBox::Information, QString(), QStringLiteral("Nothing to configure!"), QMessageBox::Ok,
                  parent);
  box.exec();
}

std::optional<std::string> ProcessPlayerRemote::launch(const std::vector<std::string>& command) {
  // Checked here as well because a launcher may inherit the interrupt that does nothing; later
  // operations then still fail.
  if (interrupted_) throw ProcessRunError((command.empty() ? std::string() : command.front()) + " was interrupted");
  return launcher_->run(command);
}

void ProcessPlayerRemote::interrupt() {
  interrupted_ = true;
  launcher_->interrupt();
}

PlayerState ProcessPlayerRemote::getPlayerState() {
  return state_.getOrFetch([this] {
    try {
      return fetchState();
    } catch (const ProcessTimeoutError& e) {
      // Stamped after the timeout has passed, so this record is fresh in its turn and callers who
      // waited for the fetch get it instead of each waiting on the frozen tool.
      return record::makeErrorRecord(playerName_ + " did not answer within " + secondsText(e.timeoutMs()) + " s",
                                     state_.now());
    }
  });
}

void ProcessPlayerRemote::setVolume(int volume) {
  // Compares with the record as kept, without refreshing it. With 40 kept, a request for 40 sends
  // nothing and one for 120 sends 100.
  if (auto level = record::volumeToSend(state_.get(), volume)) sendVolume(*level);
}

}  // namespace brelvox
