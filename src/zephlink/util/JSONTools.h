#pragma once
// Stateless helpers over JSON values: reading a value at a dotted path with small text functions,
// matching member properties against a filter, the differences of two objects, a deep merge, and the
// elements of an array. None of them changes its arguments. std::nullopt stands for "no value", which
// differs from a JSON null.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace zephlink {

using brelvox::Json;

class JSONTools {
 public:
  JSONTools() = delete;

  // A path takes at most this many steps, and its text functions read and write at most this many bytes
  // in all; past either it yields nothing. A short path from a peer could otherwise ask for a text that
  // doubles at every step.
  static constexpr size_t kMaxPathSteps = 256;
  static constexpr size_t kMaxPathWork = 4 * 1024 * 1024;

  // What paths may still read, write and copy. One budget serves every path of a message, so a
  // message of many paths costs no more than one.
  class PathBudget {
   public:
    struct Spent {};
    explicit PathBudget(size_t bytes = kMaxPathWork) : left_(bytes) {}
    // Throws Spent past what is left.
    void spend(size_t bytes) {
      if (bytes > left_) throw Spent{};
      left_ -= bytes;
    }
    size_t left() const { return left_; }

   private:
    size_t left_;
  };

  // The value at path ("a.b.0", "name.toUpperCase()", "value('x')"), or nullopt. A segment that is not
  // a whole decimal number, applied to an array, throws std::invalid_argument. The copy of the value
  // found counts against the budget as well; past it the path yields nothing.
  static std::optional<Json> getPathValue(const Json& root, const std::string& path);
  static std::optional<Json> getPathValue(const Json& root, const std::string& path, PathBudget& budget);
  // Spends on budget what copying value takes (about its compact text's size); false, and nothing
  // spent, when that is more than is left. Costs no more than what is left.
  static bool spendOnCopy(const Json& value, PathBudget& budget);

  // Applies one text function call ("append('_x')") to input; the result is a text, a boolean, the
  // input unchanged, or nullopt past kMaxPathWork. A "replace" whose replacement holds a "$" other than
  // "$0" throws std::invalid_argument.
  static std::optional<Json> evalStringMethod(const std::optional<std::string>& input, const std::string& call);

  // Whether value holds every key of filter with a matching value (objects and arrays recursively,
  // other values by strict equality). A value that is not an object prints a notice and answers false.
  static bool matchesFilter(const std::optional<Json>& value, const Json& filter);
  // Whether the array value holds, for every element of filter, an element that matches it.
  static bool matchesFilterArray(const std::optional<Json>& value, const Json& filter);

  // The keys of b whose values in a differ, holding a's values (nested objects compared key by key).
  static Json filterJSONObjects(const Json& a, const Json& b);
  // A deep merge in which b wins; arrays and simple values are replaced, never merged.
  static Json mergeJSONObjects(const std::optional<Json>& a, const Json& b);
  static std::vector<Json> listJSONArray(const std::optional<Json>& array);
};

}  // namespace zephlink
