/*
 * Stores a sparse table as a vector of pairs sorted by id, next to its nominal size. Both
 * constructors establish that order, with one entry per id and each id below the size, and lookups
 * by binary search depend on it.
 */
#include "Assistant/Speech/TokenTable.h"

#include <algorithm>

namespace tavro {

TokenTable::TokenTable(const Dense& dense) : size_(dense.size()) {
  for (std::size_t id = 0; id < dense.size(); ++id) {
    // Ids are visited in rising order, so no sort is needed; absent ones count only towards size_.
    if (dense[id]) entries_.emplace_back(static_cast<std::int64_t>(id), *dense[id]);
  }
}

TokenTable::TokenTable(std::size_t size, std::vector<std::pair<std::int64_t, std::string>> entries)
    : size_(size), entries_(std::move(entries)) {
  // Conversion to Dense indexes by id without a check, so ids outside the table must go here.
  std::erase_if(entries_, [&](const auto& e) { return e.first < 0 || static_cast<std::size_t>(e.first) >= size_; });
  // Stable, so that of two entries for one id the later stays last, and is kept.
  std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::int64_t, std::string>> unique;
  unique.reserve(entries_.size());
  // With size 6, (5, a), (2, b), (5, c) becomes (2, b), (5, c).
  for (auto& e : entries_) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back() = std::move(e);
    } else {
      unique.push_back(std::move(e));
    }
  }
  entries_ = std::move(unique);
}

const std::string* TokenTable::find(std::int64_t id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const auto& e, std::int64_t wanted) { return e.first < wanted; });
  // The search stops at the first id not below the wanted one, which may be larger: looking for 3
  // among 2 and 5 lands on 5 and gives null.
  return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

std::optional<std::string> TokenTable::operator[](std::size_t id) const {
  if (const std::string* text = find(static_cast<std::int64_t>(id))) return *text;
  return std::nullopt;
}

TokenTable::operator Dense() const {
  // Allocates a slot for every id up to size_, present or not, so one huge id makes this costly.
  Dense out(size_);
  for (const auto& [id, text] : entries_) out[static_cast<std::size_t>(id)] = text;
  return out;
}

}  // namespace tavro
