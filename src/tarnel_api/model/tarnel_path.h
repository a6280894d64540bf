#pragma once

// Stored paths: their rules, normal form and components.

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnel_api/model/error.h"

namespace tarnel::model {

// True for a character no path or glob may hold: controls, ":" and backslash, and the
// invisible or direction-changing characters that would let two names look alike.
bool is_rejected_path_char(char32_t c) noexcept;

// The path rules on a text. The file form names an entry; the directory form may also be the
// root "/" and may carry trailing "/". Every refusal is InvalidPath with the whole text.
[[nodiscard]] Status validate_tarnel_path(std::string_view text, bool directory_form);

// A canonical absolute entry path: "/"-separated UTF-8 in NFC. Ordered as plain bytes.
class TarnelPath {
 public:
  // Caller text: non-ASCII text is converted to NFC before it is checked and kept.
  [[nodiscard]] static Result<TarnelPath> from_api(std::string_view text, bool directory_form);
  // Text read back from a tarnel: must already be NFC; nothing is converted.
  [[nodiscard]] static Result<TarnelPath> from_stored(std::string_view text, bool directory_form);

  // The root "/" (the directory form of the top of the tree).
  static TarnelPath root() { return TarnelPath(std::string("/")); }

  TarnelPath(const TarnelPath& other) noexcept : text_(other.text_) { retain(text_); }
  TarnelPath(TarnelPath&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  TarnelPath& operator=(const TarnelPath& other) noexcept {
    retain(other.text_);
    release(std::exchange(text_, other.text_));
    return *this;
  }
  TarnelPath& operator=(TarnelPath&& other) noexcept {
    if (this != &other) release(std::exchange(text_, std::exchange(other.text_, nullptr)));
    return *this;
  }
  ~TarnelPath() { release(text_); }

  // A moved-from path reads as empty.
  const std::string& text() const noexcept { return text_ ? text_->text : empty_text(); }
  std::string_view view() const noexcept { return text(); }

  // The text after re-checking the file form (refuses "/" and trailing "/").
  [[nodiscard]] Result<std::string_view> as_file_path() const;
  // The same check, giving an owned copy.
  [[nodiscard]] Result<TarnelPath> file_path() const;

  // The path without trailing "/", followed by one "/"; the root gives "/".
  std::string descendant_prefix() const;
  // Strictly below other (equal texts are not); trailing "/" of other are ignored.
  bool is_descendant_of(const TarnelPath& other) const noexcept;
  // Below other with nothing but one component after its prefix.
  bool is_direct_child_of(const TarnelPath& other) const noexcept;
  // The parent directory; none for a top-level entry (its parent is the root).
  [[nodiscard]] Result<std::optional<TarnelPath>> parent() const;

  friend bool operator==(const TarnelPath& a, const TarnelPath& b) noexcept {
    return a.text_ == b.text_ || a.text() == b.text();
  }
  friend std::strong_ordering operator<=>(const TarnelPath& a, const TarnelPath& b) noexcept {
    if (a.text_ == b.text_) return std::strong_ordering::equal;
    return a.text().compare(b.text()) <=> 0;
  }

 private:
  // Immutable and shared by the copies: a namespace holds each path in several places (its
  // map key, the entry, each chunk's owner, a leaf's first entry), and copying one is then a
  // count, not an allocation. The count sits with the text, so a path is one pointer and its
  // text one allocation besides the string's own.
  struct SharedText {
    explicit SharedText(std::string t) : text(std::move(t)) {}
    std::atomic<uint32_t> refs{1};
    const std::string text;
  };
  static void retain(SharedText* t) noexcept {
    if (t != nullptr) t->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(SharedText* t) noexcept {
    if (t != nullptr && t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
  }

  explicit TarnelPath(std::string text) : text_(new SharedText(std::move(text))) {}
  static const std::string& empty_text() noexcept;
  SharedText* text_ = nullptr;
};

// Stored text in the file form, keeping nothing.
[[nodiscard]] Status validate_stored_path(std::string_view text);

// A stored path made a TarnelPath in the given form (the same as TarnelPath::from_stored).
[[nodiscard]] Result<TarnelPath> canonicalize_stored_path(std::string_view text,
                                                          bool directory_form);

// A symbolic link's own path and its target must both be file-form paths: a target is always
// an absolute tarnel path. The link is checked first.
[[nodiscard]] Status validate_symlink_paths(std::string_view link, std::string_view target);

}  // namespace tarnel::model
