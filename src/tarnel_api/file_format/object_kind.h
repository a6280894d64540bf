#pragma once

// The kinds of page objects and what each kind may carry.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::file_format {

// The kinds of page objects; the numbers are stored in every object header.
enum class ObjectKind : uint8_t {
  CommitRoot = 1,
  TocLeaf = 2,
  TocInternal = 3,
  FileData = 4,
  PackedFileData = 5,
  Symlink = 6,
  VariableSet = 7,
  VariableDelete = 8,
  KeyDirectory = 9,
  FreeIndexLeaf = 10,
  FreeIndexInternal = 11,
  Delete = 12,
  VariableLeaf = 13,
  VariableInternal = 14,
  FormLeaf = 15,
  FormInternal = 16,
  CommitAuth = 17,
};

inline constexpr uint8_t kMinObjectKind = 1;
inline constexpr uint8_t kMaxObjectKind = 17;

constexpr bool is_object_kind(uint8_t kind) noexcept {
  return kind >= kMinObjectKind && kind <= kMaxObjectKind;
}
// File data arrives compressed already and may fill the large pages.
constexpr bool is_file_data_kind(uint8_t kind) noexcept {
  return kind == 4 || kind == 5;
}
constexpr bool is_key_directory_kind(uint8_t kind) noexcept {
  return kind == 9;
}
// Variable and form tree nodes, stored in secure single-object pages.
constexpr bool is_secure_node_kind(uint8_t kind) noexcept {
  return kind >= 13 && kind <= 16;
}

// The label page inspection shows for a kind; empty for a number that is no kind.
std::string_view object_kind_label(uint8_t kind) noexcept;

}  // namespace tarnel::file_format
