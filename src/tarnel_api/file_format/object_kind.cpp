/*
 * Turns a stored object kind number into its fixed text label by direct table lookup.
 */
#include "tarnel_api/file_format/object_kind.h"

#include <array>

namespace tarnel::file_format {

std::string_view object_kind_label(uint8_t kind) noexcept {
  // Position is the kind number, so the order must follow ObjectKind; index 0 is no kind and stays
  // empty.
  static constexpr std::array<std::string_view, kMaxObjectKind + 1> kLabels = {
      "",
      "commit-root",
      "toc-leaf",
      "toc-internal",
      "file-data",
      "packed-file-data",
      "symlink",
      "variable-set",
      "variable-delete",
      "key-directory",
      "free-index-leaf",
      "free-index-internal",
      "delete",
      "variable-leaf",
      "variable-internal",
      "form-leaf",
      "form-internal",
      "commit-auth",
  };
  return kind <= kMaxObjectKind ? kLabels[kind] : std::string_view{};
}

}  // namespace tarnel::file_format
