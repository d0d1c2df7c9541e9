#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

// An id-to-text table of a tokenizer: as long as its largest id plus one, every id without a
// text absent. It keeps only the entries present, so a file that names one huge id does not
// make it as large as that id.
class TokenTable {
 public:
  using Dense = std::vector<std::optional<std::string>>;

  TokenTable() = default;
  // A table given entry by entry (entry k is the text of id k).
  TokenTable(const Dense& dense);  // NOLINT: a table written out is a table
  TokenTable(std::initializer_list<std::optional<std::string>> dense) : TokenTable(Dense(dense)) {}
  // `size` entries, of which those in `entries` are present (later duplicates of an id win).
  TokenTable(std::size_t size, std::vector<std::pair<std::int64_t, std::string>> entries);

  // Entries present and absent.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The text of `id`; null when it has none or lies outside the table.
  const std::string* find(std::int64_t id) const;
  std::optional<std::string> operator[](std::size_t id) const;
  // Every entry written out (tests and small tables).
  operator Dense() const;  // NOLINT

  bool operator==(const TokenTable& other) const = default;
  bool operator==(const Dense& dense) const { return *this == TokenTable(dense); }

 private:
  std::size_t size_ = 0;
  std::vector<std::pair<std::int64_t, std::string>> entries_;  // sorted by id, one per id
};

}  // namespace tavro
