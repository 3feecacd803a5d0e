#pragma once
// Finding the members of an object by key without the object model's search through every member,
// which costs the square of the sizes when each key of one object is looked up in another. Small
// objects are still scanned: an index pays only past a few hundred comparisons.

#include <string_view>
#include <unordered_map>

#include "platform/json/Json.h"

namespace zephlink {

class MemberIndex {
 public:
  using Members = brelvox::Json::object_t::Container;

  // members must not move while the index is in use: reserve before adding to them.
  MemberIndex(const Members& members, size_t lookups) : members_(members) {
    if (members.size() * lookups <= kScanWork) return;
    indexed_ = true;
    positions_.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) positions_.emplace(members[i].first, i);
  }

  // The position of key among the members, or members.size() when it is absent.
  size_t find(std::string_view key) const {
    if (indexed_) {
      auto hit = positions_.find(key);
      return hit == positions_.end() ? members_.size() : hit->second;
    }
    for (size_t i = 0; i < members_.size(); ++i)
      if (members_[i].first == key) return i;
    return members_.size();
  }

  // Tells the index of the member just appended.
  void appended() {
    if (indexed_) positions_.emplace(members_.back().first, members_.size() - 1);
  }

  static const Members& of(const brelvox::Json& object) {
    return object.get_ref<const brelvox::Json::object_t&>();
  }
  static Members& of(brelvox::Json& object) { return object.get_ref<brelvox::Json::object_t&>(); }

 private:
  static constexpr size_t kScanWork = 256;

  const Members& members_;
  bool indexed_ = false;
  std::unordered_map<std::string_view, size_t> positions_;
};

}  // namespace zephlink
