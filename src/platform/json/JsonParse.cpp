#include "platform/json/Json.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brelvox::json {

namespace {

// Builds the tree from the parser's events without a call per level, checking the bounds as it goes.
// Members are appended to the object's vector directly: the object model's own insert searches every
// key already there, which makes a wide object cost the square of its size.
// NOLINTNEXTLINE(bugprone-exception-escape): its refusals are exceptions that the reader turns into its answer.
class BoundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  // skipDeep: a member of the outermost container (with its key) that nests past the depth bound is
  // left out whole, instead of refusing the whole text.
  explicit BoundedBuilder(bool skipDeep = false) : skipDeep_(skipDeep) {}

  Json take() {
    removeDropped();
    return std::move(root_);
  }
  bool skippedDeep() const { return skippedDeep_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    Open& top = open_.back();
    if (++top.members > kMaxKeysPerObject)
      throw std::length_error("JSON object with more than " + std::to_string(kMaxKeysPerObject) + " keys");
    top.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (const auto* invalid = dynamic_cast<const Json::parse_error*>(&error)) throw *invalid;
    throw std::invalid_argument(error.what());
  }

 private:
  // Past this many members an object gets an index of its keys; below it a scan is cheaper.
  static constexpr size_t kScanLimit = 16;

  struct Open {
    explicit Open(Json* v) : value(v) {}
    Json* value;
    size_t members = 0;
    std::string key;
    std::unordered_map<std::string, size_t> index;
  };

  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      if (!skipDeep_) throw std::length_error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
      skipping_ = 1;
      skippedDeep_ = true;
      dropOutermostMember_ = true;
      return true;
    }
    Json* placed = place(std::move(container));
    open_.emplace_back(placed);
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    open_.pop_back();
    // What is left of a member that went too deep would be a value nobody wrote.
    if (open_.size() == 1 && dropOutermostMember_) {
      dropOutermostMember_ = false;
      dropped_.insert(outermostMember_);
    }
    return true;
  }

  // The members marked as dropped go, in one pass.
  void removeDropped() {
    if (dropped_.empty() || !(root_.is_object() || root_.is_array())) return;
    if (root_.is_array()) {
      auto& elements = root_.get_ref<Json::array_t&>();
      Json::array_t kept;
      kept.reserve(elements.size() - dropped_.size());
      for (size_t i = 0; i < elements.size(); ++i)
        if (dropped_.count(i) == 0) kept.push_back(std::move(elements[i]));
      elements = std::move(kept);
      return;
    }
    auto& members = static_cast<Json::object_t::Container&>(root_.get_ref<Json::object_t&>());
    Json::object_t::Container kept;
    kept.reserve(members.size() - dropped_.size());
    for (size_t i = 0; i < members.size(); ++i)
      if (dropped_.count(i) == 0) kept.emplace_back(members[i].first, std::move(members[i].second));
    members = std::move(kept);
  }

  bool put(Json value) {
    if (skipping_ == 0) place(std::move(value));
    return true;
  }

  // Puts value where the parser stands: the root, the end of the open array, or the open object's
  // member under the last key read. A container's address stays valid while it is open, as its parent
  // takes nothing new until it closes.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    const bool outermost = open_.size() == 1;
    if (top.value->is_array()) {
      auto& elements = top.value->get_ref<Json::array_t&>();
      if (outermost) outermostMember_ = elements.size();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    if (auto found = memberAt(top, members); found < members.size()) {
      if (outermost) {
        outermostMember_ = found;
        dropped_.erase(found);
      }
      members[found].second = std::move(value);
      return &members[found].second;
    }
    if (outermost) outermostMember_ = members.size();
    members.emplace_back(std::move(top.key), std::move(value));
    if (!top.index.empty() || members.size() > kScanLimit) indexKeys(top, members);
    return &members.back().second;
  }

  static size_t memberAt(const Open& top, const Json::object_t::Container& members) {
    if (!top.index.empty()) {
      auto hit = top.index.find(top.key);
      return hit == top.index.end() ? members.size() : hit->second;
    }
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].first == top.key) return i;
    return members.size();
  }

  static void indexKeys(Open& top, const Json::object_t::Container& members) {
    if (top.index.empty())
      for (size_t i = 0; i + 1 < members.size(); ++i) top.index.emplace(members[i].first, i);
    top.index.emplace(members.back().first, members.size() - 1);
  }

  const bool skipDeep_;
  bool skippedDeep_ = false;
  // The depth inside a container being left out; 0 when none is.
  size_t skipping_ = 0;
  // Where the member of the outermost container now being read stands, and whether it goes.
  size_t outermostMember_ = 0;
  bool dropOutermostMember_ = false;
  std::unordered_set<size_t> dropped_;
  Json root_;
  std::vector<Open> open_;
};

}  // namespace

Json parseOrThrow(std::string_view text) {
  BoundedBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

std::optional<Json> parseSkippingDeep(std::string_view text, bool* skipped) {
  try {
    BoundedBuilder builder(true);
    Json::sax_parse(text.begin(), text.end(), &builder);
    if (skipped) *skipped = builder.skippedDeep();
    return builder.take();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse(std::string_view text) {
  try {
    return parseOrThrow(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace brelvox::json
