#pragma once

// Reading a raw container image without trusting its header, its trees or any cache: typed
// readers of the page at a given offset, and a scan of every page for the records it holds.
// Nothing is written, cached or locked; every call works on the image and the key alone.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

// What a scan hands out, by the kind of object that carries it. Key directories and the
// variable and form tree nodes are no records.
enum class RecordKind : uint8_t {
  Delete = 2,
  Symlink = 4,
  VariableSet = 5,
  VariableDelete = 6,
  FileData = 7,
  TocNode = 8,
  CommitRoot = 9,
  FreeIndexNode = 10,
  CommitAuth = 11,
};

// The record kind of an object kind, if it has one.
std::optional<RecordKind> record_kind_of(uint8_t object_kind) noexcept;

// Where a record was found.
struct RecordPlace {
  uint64_t sequence = 0;     // the write sequence of its page
  uint64_t page_size = 0;    // the slot its page fills
  uint64_t page_offset = 0;  // where its page lies in the image
  uint64_t object_id = 0;
  RecordKind kind = RecordKind::Delete;

  friend bool operator==(const RecordPlace&, const RecordPlace&) = default;
};

// A record as a scan visits it: the payload is a view that lasts only during the visit.
struct RecordView {
  std::span<const uint8_t> payload;
  RecordPlace place;
};

// A record with its own copy of the payload, wiped when dropped.
struct DecodedRecord {
  page_api::ZeroizingBuffer payload;
  RecordPlace place;
};

// A variable or form tree page a scan met: opened in secure memory only, so the scan hands out
// where it lies, not what it holds.
struct SecureNodePlace {
  uint64_t page_offset = 0;
  uint64_t sequence = 0;
  ObjectKind kind = ObjectKind::VariableLeaf;
};

// Every record of a scan, ordered by the write sequence of their pages (a stable order: file
// order within one sequence), and the number of damaged places the scan met.
struct Scan {
  std::vector<DecodedRecord> records;
  uint64_t corrupt = 0;
};

class PageScanner {
 public:
  // A scanner over image, which must outlive it, opening pages with the page key of
  // content_key (of any length: a wrong key only makes sealed pages fail to open). The tarnel
  // id bound into every page is the header's; when the header fails its checks, the id of the
  // best key directory in the image, and failing that header bytes 40 to 56 as they stand
  // (zeros for an image too short to hold them). When the header and the key directories
  // disagree (a tarnel written behind another, whose pages all lie further on than they were
  // written), the id and the start whose pages open with the key are taken. Fails only when
  // secure memory or a read of the image does.
  [[nodiscard]] static Result<PageScanner> create(ImageReader& image,
                                                  std::span<const uint8_t> content_key);

  const TarnelId& tarnel_id() const noexcept { return tarnel_id_; }
  ImageReader& image() const noexcept { return *image_; }
  // Where in the image the tarnel starts: 0 but for a tarnel behind another, or before 0 for
  // one whose first bytes were cut off. Every offset the scanner takes and hands out counts
  // from there, as the tarnel's own records do.
  int64_t start() const noexcept { return start_; }
  // The tarnel's header, when it passes its checks.
  [[nodiscard]] Result<std::optional<Header>> header() const;

  // Visits every record of every page that decodes, in file order, and returns the number of
  // damaged places met: pages whose magic was found but that did not decode, and pages whose
  // declared length runs past the end (after which the scan goes on one byte further). Tree
  // pages of variables and forms give no records. Fails only when the image cannot be read.
  // visit_secure, when given, is told of every variable and form tree page.
  [[nodiscard]] Result<uint64_t> for_each_record(
      const std::function<void(const RecordView&)>& visit,
      const std::function<void(const SecureNodePlace&)>& visit_secure = {}) const;
  // The pages that hold a commit authentication record, in file order; larger pages are not
  // opened for it, as no such record fills one.
  [[nodiscard]] Result<std::vector<uint64_t>> commit_auth_offsets() const;
  // Every record copied out, in write-sequence order.
  [[nodiscard]] Result<Scan> scan_records() const;

  // The point readers look the page up at offset (its header and declared length must fit the
  // image, else Truncated; a declared length above the largest page is SecurityLimitExceeded)
  // and decode it; their errors are the decoder's.
  // The whole decoded page, its payloads shared with it rather than copied.
  [[nodiscard]] Result<DecodedPage> page_at(uint64_t offset) const;
  // The same with the page key given: a caller that reads many pages loads it once
  // (load_page_key) into a PageKey of its own stack, instead of from secure memory each time.
  [[nodiscard]] Result<DecodedPage> page_at(uint64_t offset, const PageKey& key) const;
  [[nodiscard]] Status load_page_key(PageKey& key) const;
  // The page's first object, which must be a record.
  [[nodiscard]] Result<DecodedRecord> record_at(uint64_t offset) const;
  // The page's object of that id, which must be a record.
  [[nodiscard]] Result<DecodedRecord> record_object_at(uint64_t offset, uint64_t object_id) const;
  // The payload of the page's first object of the kind (a commit root, a commit auth, a
  // contents-tree node).
  [[nodiscard]] Result<page_api::ZeroizingBuffer> commit_root_payload_at(uint64_t offset) const;
  [[nodiscard]] Result<page_api::ZeroizingBuffer> commit_auth_payload_at(uint64_t offset) const;
  [[nodiscard]] Result<page_api::ZeroizingBuffer> toc_node_payload_at(uint64_t offset) const;
  // The payload of a variable or form tree page whose object is of one of the kinds, opened
  // without leaving secure memory.
  [[nodiscard]] Result<page_api::SecureVec> secure_object_payload_at(
      uint64_t offset, std::initializer_list<ObjectKind> kinds) const;

 private:
  PageScanner(ImageReader& image, page_api::SecureVec page_key, TarnelId id, int64_t start)
      : image_(&image), page_key_(std::move(page_key)), tarnel_id_(id), start_(start) {}

  // The bytes of the page at offset, after the lookup's checks.
  [[nodiscard]] Result<std::span<const uint8_t>> page_bytes(uint64_t offset) const;
  [[nodiscard]] Result<DecodedRecord> record_of(const DecodedPage& page, const PageObject& object,
                                                uint64_t offset, uint64_t page_size) const;
  [[nodiscard]] Result<page_api::ZeroizingBuffer> first_payload_at(uint64_t offset, uint8_t kind_a,
                                                                   uint8_t kind_b) const;

  ImageReader* image_;
  // Derived once from the content key; the content key itself is not kept.
  page_api::SecureVec page_key_;
  TarnelId tarnel_id_;
  int64_t start_ = 0;
};

// Between where a page lies in an image and the offset its tarnel wrote it at, for a tarnel
// that starts at start: nothing where the two cannot correspond.
std::optional<uint64_t> position_of(uint64_t logical, int64_t start) noexcept;
std::optional<uint64_t> logical_of(uint64_t position, int64_t start) noexcept;

}  // namespace tarnel::file_format
