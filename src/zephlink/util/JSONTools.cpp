#include "zephlink/util/JSONTools.h"

#include <charconv>
#include <stdexcept>

#include <QString>

#include "platform/Log.h"
#include "zephlink/util/MemberIndex.h"
#include "zephlink/util/TextSearch.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

// Empty segments are left out, so "a..b" gives a and b. The last segment runs to the end of the
// text, after which start lies past the size and the loop ends.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (dot > start) segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return segments;
}

// A decimal integer as a whole (an optional sign, then digits), as array indexes are written.
int parseIndex(const std::string& segment) {
  const char* begin = segment.data();
  const char* end = begin + segment.size();
  // std::from_chars accepts a minus but no plus, so a plus is stepped over first. "12x" stops
  // short of the end and "99999999999" overflows int, and both throw; "-1" parses and is left to
  // the caller's range check.
  if (begin != end && *begin == '+') ++begin;
  int value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (begin == end || ec != std::errc() || stop != end)
    throw std::invalid_argument("For input string: \"" + segment + "\"");
  return value;
}

// Splits at every comma that has an even number of single quotes after it, so quoted commas stay;
// trailing empty arguments are dropped, but a call with no argument text has one empty argument.
std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> parts;
  size_t quotesAfter = 0;
  for (char c : text)
    if (c == '\'') ++quotesAfter;
  std::string current;
  bool split = false;
  for (char c : text) {
    // Counted down before the comma test, so only quotes still to come matter. In 'a,b',c the
    // first comma has one quote ahead and stays; the second has none and splits.
    if (c == '\'') --quotesAfter;
    if (c == ',' && quotesAfter % 2 == 0) {
      parts.push_back(current);
      current.clear();
      split = true;
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  if (!split) return parts;
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

std::string stripQuotes(std::string arg) {
  if (!arg.empty() && arg.front() == '\'') arg.erase(0, 1);
  if (!arg.empty() && arg.back() == '\'') arg.pop_back();
  return arg;
}

using PathBudget = JSONTools::PathBudget;

// The replacement text of one occurrence: "$0" is the occurrence, a backslash quotes the next character.
std::string expandReplacement(const std::string& pattern, const std::string& occurrence, PathBudget& budget) {
  std::string out;
  budget.spend(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i >= pattern.size()) throw std::invalid_argument("character to be escaped is missing");
      out += pattern[i];
    } else if (c == '$') {
      if (i + 1 >= pattern.size() || pattern[i + 1] != '0')
        throw std::invalid_argument("Illegal group reference in replacement \"" + pattern + "\"");
      while (i + 1 < pattern.size() && pattern[i + 1] == '0') ++i;
      budget.spend(occurrence.size());
      out += occurrence;
    } else {
      out += c;
    }
  }
  return out;
}

std::string replaceAll(const std::string& input, const std::string& target, const std::string& pattern,
                       PathBudget& budget) {
  std::string out;
  budget.spend(input.size());
  if (target.empty()) {
    std::string between = expandReplacement(pattern, "", budget);
    // Between characters, not bytes: a UTF-8 continuation byte stays with its lead byte.
    for (char c : input) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        budget.spend(between.size());
        out += between;
      }
      out += c;
    }
    budget.spend(between.size());
    return out + between;
  }
  std::string replacement = expandReplacement(pattern, target, budget);
  const TextSearch search(target);
  size_t pos = 0;
  for (size_t hit; (hit = search.find(input, pos)) != std::string::npos; pos = hit + target.size()) {
    budget.spend(replacement.size());
    out.append(input, pos, hit - pos);
    out += replacement;
  }
  return out.append(input, pos, std::string::npos);
}

std::string changeCase(const std::string& input, bool upper, PathBudget& budget) {
  budget.spend(input.size());
  const QString text = QString::fromStdString(input);
  std::string out = (upper ? text.toUpper() : text.toLower()).toStdString();
  budget.spend(out.size());
  return out;
}

std::string joined(const std::string& first, const std::string& second, PathBudget& budget) {
  budget.spend(first.size() + second.size());
  return first + second;
}

bool holds(const std::string& input, const std::string& part, PathBudget& budget) {
  budget.spend(input.size() + part.size());
  return part.empty() || TextSearch(part).find(input) != std::string::npos;
}

std::optional<Json> applyFunction(const std::string& name, const std::vector<std::string>& args,
                                  const std::optional<std::string>& input, const std::optional<Json>& result,
                                  PathBudget& budget) {
  if (name == "value" && !args.empty()) return Json(joined(args[0], {}, budget));
  if (!input) return result;
  if (name == "toUpperCase") return Json(changeCase(*input, true, budget));
  if (name == "toLowerCase") return Json(changeCase(*input, false, budget));
  if (args.empty()) return result;
  if (name == "contains") return Json(holds(*input, args[0], budget));
  if (name == "append") return Json(joined(*input, args[0], budget));
  if (name == "prefix") return Json(joined(args[0], *input, budget));
  if (name == "replace" && args.size() >= 2) return Json(replaceAll(*input, args[0], args[1], budget));
  return result;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A call "name(arguments)": the first run of letters followed by "(", and everything up to the last
// ")". Scanned by hand: a regular expression would recurse once per character of text a peer sends.
std::optional<std::pair<std::string, std::string>> parseCall(const std::string& call) {
  const size_t close = call.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t p = 0;
  while (p < close) {
    if (!isAsciiLetter(call[p])) {
      ++p;
      continue;
    }
    size_t q = p;
    while (q < call.size() && isAsciiLetter(call[q])) ++q;
    // Because the last ")" closes the call, an argument may contain one: append(')') has the
    // argument ')'. Letters without a "(" after them are skipped as a run, so "x1append('a')"
    // still finds append.
    if (q < close && call[q] == '(') return std::make_pair(call.substr(p, q - p), call.substr(q + 1, close - q - 1));
    p = q;
  }
  return std::nullopt;
}

std::optional<Json> evalCall(const std::optional<std::string>& input, const std::string& call, PathBudget& budget) {
  std::optional<Json> result;
  if (input) {
    budget.spend(input->size());
    result = Json(*input);
  }
  if (call.empty()) return result;
  auto parsed = parseCall(call);
  if (!parsed) return result;
  std::vector<std::string> args = splitArguments(parsed->second);
  for (auto& arg : args) arg = stripQuotes(arg);
  return applyFunction(parsed->first, args, input, result, budget);
}

// Walks the tree by address; only the result of a text function is a value of its own.
std::optional<Json> walkPath(const Json& root, const std::vector<std::string>& segments, PathBudget& budget) {
  std::optional<Json> made;
  const Json* current = &root;
  for (const auto& segment : segments) {
    if (segment.rfind("value(", 0) == 0) {
      auto next = evalCall(std::nullopt, segment, budget);
      made = std::move(next);
      current = made ? &*made : nullptr;
    } else if (!current) {
      return std::nullopt;
    } else if (current->is_object()) {
      auto it = current->find(segment);
      current = it == current->end() ? nullptr : &*it;
    } else if (current->is_string()) {
      auto next = evalCall(current->get_ref<const std::string&>(), segment, budget);
      made = std::move(next);
      current = made ? &*made : nullptr;
    } else if (current->is_array()) {
      int index = parseIndex(segment);
      current = index < 0 || static_cast<size_t>(index) >= current->size() ? nullptr
                                                                            : &(*current)[static_cast<size_t>(index)];
    } else {
      current = nullptr;
    }
  }
  return current ? std::optional<Json>(*current) : std::nullopt;
}

}  // namespace

std::optional<Json> JSONTools::evalStringMethod(const std::optional<std::string>& input, const std::string& call) {
  PathBudget budget;
  try {
    return evalCall(input, call, budget);
  } catch (const PathBudget::Spent&) {
    return std::nullopt;
  }
}

std::optional<Json> JSONTools::getPathValue(const Json& root, const std::string& path) {
  PathBudget budget;
  return getPathValue(root, path, budget);
}

std::optional<Json> JSONTools::getPathValue(const Json& root, const std::string& path, PathBudget& budget) {
  if (path.empty()) return spendOnCopy(root, budget) ? std::optional<Json>(root) : std::nullopt;
  // Splitting reads the whole path once.
  if (path.size() > budget.left()) return std::nullopt;
  budget.spend(path.size());
  const std::vector<std::string> segments = splitPath(path);
  if (segments.size() > kMaxPathSteps) return std::nullopt;
  try {
    auto found = walkPath(root, segments, budget);
    if (found && !spendOnCopy(*found, budget)) return std::nullopt;
    return found;
  } catch (const PathBudget::Spent&) {
    return std::nullopt;
  }
}

namespace {

// About the compact text size of value, counted only up to limit + 1, walking without recursion.
size_t boundedTextSize(const Json& value, size_t limit) {
  size_t size = 0;
  std::vector<const Json*> pending{&value};
  while (!pending.empty() && size <= limit) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      size += 2;
      for (auto it = v->begin(); it != v->end() && size <= limit; ++it) {
        size += it.key().size() + 4;
        pending.push_back(&*it);
      }
    } else if (v->is_array()) {
      size += 2;
      for (auto it = v->begin(); it != v->end() && size <= limit; ++it) {
        size += 1;
        pending.push_back(&*it);
      }
    } else if (v->is_string()) {
      size += v->get_ref<const std::string&>().size() + 2;
    } else {
      size += 8;
    }
  }
  return size;
}

}  // namespace

bool JSONTools::spendOnCopy(const Json& value, PathBudget& budget) {
  const size_t size = boundedTextSize(value, budget.left());
  if (size > budget.left()) return false;
  budget.spend(size);
  return true;
}

namespace {

bool matchesOne(const Json& value, const Json& filter) {
  if (filter.is_object()) return JSONTools::matchesFilter(value, filter);
  if (filter.is_array()) return JSONTools::matchesFilterArray(value, filter);
  return json::strictEquals(filter, value);
}

}  // namespace

bool JSONTools::matchesFilter(const std::optional<Json>& value, const Json& filter) {
  if (!value || !value->is_object()) {
    brelvox::log::err("matchesFilter: value is not a JSON object: " + (value ? value->dump() : std::string("none")));
    return false;
  }
  if (!filter.is_object()) return false;
  const auto& members = MemberIndex::of(*value);
  const MemberIndex index(members, filter.size());
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    size_t at = index.find(it.key());
    if (at == members.size() || !matchesOne(members[at].second, *it)) return false;
  }
  return true;
}

bool JSONTools::matchesFilterArray(const std::optional<Json>& value, const Json& filter) {
  if (!value || !value->is_array() || !filter.is_array()) return false;
  // Elements are not paired off: one element of value may satisfy several of the filter, so [1]
  // passes the filter [1,1]. An empty filter passes any array.
  for (const auto& f : filter) {
    bool found = false;
    for (const auto& v : *value) {
      if (matchesOne(v, f)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Json JSONTools::filterJSONObjects(const Json& a, const Json& b) {
  Json out = Json::object();
  if (!a.is_object() || !b.is_object()) return out;
  const auto& held = MemberIndex::of(a);
  const MemberIndex index(held, b.size());
  auto& differences = MemberIndex::of(out);
  // The keys of b are distinct, so each difference is appended without a search.
  for (auto it = b.begin(); it != b.end(); ++it) {
    size_t at = index.find(it.key());
    if (at == held.size()) continue;
    const Json& av = held[at].second;
    if (av.is_object() && it->is_object()) {
      Json nested = filterJSONObjects(av, *it);
      if (!nested.empty()) differences.emplace_back(it.key(), std::move(nested));
    } else if (!json::strictEquals(av, *it)) {
      differences.emplace_back(it.key(), av);
    }
  }
  return out;
}

Json JSONTools::mergeJSONObjects(const std::optional<Json>& a, const Json& b) {
  if (!b.is_object()) throw std::invalid_argument("mergeJSONObjects: no object to merge");
  Json out = a && a->is_object() ? *a : Json::object();
  auto& members = MemberIndex::of(out);
  members.reserve(members.size() + b.size());
  MemberIndex index(members, b.size());
  for (auto it = b.begin(); it != b.end(); ++it) {
    size_t at = index.find(it.key());
    if (at == members.size()) {
      members.emplace_back(it.key(), *it);
      index.appended();
    } else if (members[at].second.is_object() && it->is_object()) {
      members[at].second = mergeJSONObjects(members[at].second, *it);
    } else {
      members[at].second = *it;
    }
  }
  return out;
}

std::vector<Json> JSONTools::listJSONArray(const std::optional<Json>& array) {
  std::vector<Json> out;
  if (array && array->is_array()) out.assign(array->begin(), array->end());
  return out;
}

}  // namespace zephlink
