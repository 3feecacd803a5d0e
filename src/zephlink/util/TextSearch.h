#pragma once
// Finding a text in another in time linear in both (Knuth-Morris-Pratt): the library's search compares
// the whole needle at every place its first character appears, the square of the sizes on texts such
// as "aaaa...". For the text functions of paths, whose texts and needles both come from peers.

#include <string_view>
#include <vector>

namespace zephlink {

class TextSearch {
 public:
  // needle must not be empty.
  explicit TextSearch(std::string_view needle) : needle_(needle), fallback_(needle.size(), 0) {
    for (size_t i = 1, matched = 0; i < needle_.size(); ++i) {
      while (matched > 0 && needle_[i] != needle_[matched]) matched = fallback_[matched - 1];
      if (needle_[i] == needle_[matched]) ++matched;
      fallback_[i] = matched;
    }
  }

  // The first place of the needle in text at or after from, or std::string_view::npos.
  size_t find(std::string_view text, size_t from = 0) const {
    for (size_t i = from, matched = 0; i < text.size(); ++i) {
      while (matched > 0 && text[i] != needle_[matched]) matched = fallback_[matched - 1];
      if (text[i] == needle_[matched] && ++matched == needle_.size()) return i + 1 - matched;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view needle_;
  std::vector<size_t> fallback_;
};

}  // namespace zephlink
