// The relay's JSON helpers on peer input: a dotted path with text functions, a filter and two objects,
// as the input's NUL-separated parts path, filter, a and b.
#include "FuzzInput.h"
#include "zephlink/util/JSONTools.h"

using namespace zephlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = brelvox::fuzz::splitParts(brelvox::fuzz::asText(data, size), 4);
  const std::string& path = parts[0];
  Json filter = brelvox::json::parse(parts[1]).value_or(Json::object());
  Json a = brelvox::json::parse(parts[2]).value_or(Json());
  Json b = brelvox::json::parse(parts[3]).value_or(Json::object());
  // Arguments of the wrong kind are refused with std::invalid_argument, which the relay's handlers catch.
  auto refusable = [](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument&) {
    }
  };
  refusable([&] { JSONTools::getPathValue(a, path); });
  refusable([&] { JSONTools::evalStringMethod(parts[2], path); });
  JSONTools::matchesFilter(a, filter);
  JSONTools::matchesFilterArray(a, filter);
  JSONTools::listJSONArray(a);
  if (a.is_object() && b.is_object()) JSONTools::filterJSONObjects(a, b);
  refusable([&] { JSONTools::mergeJSONObjects(a, b); });
  return 0;
}
