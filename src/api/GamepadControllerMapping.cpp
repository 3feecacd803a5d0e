/*
 * Translates one controller event into a playback effect and writes event values as text. Both
 * functions depend on their arguments alone and keep no state, so the ramp that a direction starts
 * or stops lives with the caller. Names must arrive in lower case, and an unknown one gives an
 * empty effect.
 */
#include "api/GamepadControllerMapping.h"

#include <charconv>
#include <cmath>

namespace brelvox {

namespace {

GamepadEffect command(GamepadCommand c) { return {c, std::nullopt}; }
GamepadEffect direction(int d) { return {GamepadCommand::none, d}; }
// A release arrives as 0 and gives the empty effect, so a button acts on its press only and leaves
// a running ramp alone.
GamepadEffect onPress(float value, GamepadCommand c) { return value > 0 ? command(c) : GamepadEffect{}; }

}  // namespace

GamepadEffect gamepadEffect(const std::string& component, float value) {
  auto is = [&](const char* a, const char* b) { return component == a || component == b; };
  if (is("button 0", "a")) return onPress(value, GamepadCommand::play);
  if (is("button 1", "b")) return onPress(value, GamepadCommand::pause);
  if (is("button 4", "left thumb")) return onPress(value, GamepadCommand::previous);
  if (is("button 5", "right thumb")) return onPress(value, GamepadCommand::next);
  if (component == "z axis") {
    // The dead zone is compared in double precision (0.2f itself lies just above 0.2), while the ends
    // are compared as they are: an axis resting at either end, like a throttle, moves nothing.
    double wide = value;
    if (wide > 0.2 && value < 1.0f) return direction(-1);
    if (wide < -0.2 && value > -1.0f) return direction(1);
    // An explicit 0 stops the ramp, while an unset direction would let it run on; 0.1 lies in the
    // dead zone and ends here.
    return direction(0);
  }
  if (is("hat switch", "pov")) {
    // Exact comparison works because these quarters have exact binary forms.
    if (value == 0.25f) return direction(1);
    if (value == 0.75f) return direction(-1);
    if (value == 0.5f) return command(GamepadCommand::next);
    if (value == 1.0f) return command(GamepadCommand::previous);
    return direction(0);
  }
  if (component == "z") return direction(value > 0 ? -1 : 0);
  if (component == "rz") return direction(value > 0 ? 1 : 0);
  return {};
}

std::string formatGamepadValue(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string out = std::signbit(value) ? "-" : "";
  // The sign was taken from the sign bit, so negative zero prints as "-0.0".
  if (value == 0) return out + "0.0";

  char buf[32];
  auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string text(buf, result.ptr);  // shortest round-trip digits: "2.5e-01"
  auto e = text.find('e');
  int exponent = std::stoi(text.substr(e + 1));
  std::string digits = text.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point

  float magnitude = std::fabs(value);
  if (magnitude >= 1e-3f && magnitude < 1e7f) {
    // For 0.005 the digits are "5" and the exponent -3, so two zeros go in between.
    if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
    size_t whole = static_cast<size_t>(exponent) + 1;
    // 100 has digits "1" and three whole places, so it is padded to "100.0"; 12.5 has "125" and
    // two, and is split below.
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  // A lone digit gets a zero as its fraction: 10^7 becomes "1.0E7".
  return out + digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "E" +
         std::to_string(exponent);
}

}  // namespace brelvox
