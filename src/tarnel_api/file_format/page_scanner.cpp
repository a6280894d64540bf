/*
 * Settles which tarnel a raw image holds and where it starts, then finds pages in it and turns
 * their objects into records. PageScanner::create derives the page key and has origin_of choose an
 * id and a start from the header, the key directories or, last, the commit authentication records;
 * the later calls decode with that pair. Scans walk image positions and convert them with
 * logical_of, while the point readers take logical offsets and convert them with position_of in
 * page_bytes. Variable and form tree pages take a separate path: a scan reports their place, and
 * secure_object_payload_at opens them in secure memory. A wrong key does not fail create; it shows
 * later as sealed pages that do not open.
 */
#include "tarnel_api/file_format/page_scanner.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "crypto/aead.h"
#include "crypto/little_endian.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page_body.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/page_walk.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/model/stable_order.h"

namespace tarnel::file_format {
namespace {

// The answer for a page that decoded but does not hold what was asked for: no such object, one
// that is no record, or a payload in the wrong kind of memory.
std::unexpected<Error> corrupt() {
  return std::unexpected(Error::corrupt_record());
}

// Header bytes 40 to 56 as they stand, or zeros when the image is too short for them.
Result<TarnelId> id_bytes_of_header(ImageReader& image) {
  TarnelId::Bytes bytes{};
  if (image.size() >= kHeaderTarnelIdField + kTarnelIdSize) {
    auto view = image.read_exact(kHeaderTarnelIdField, kTarnelIdSize);
    if (!view) return std::unexpected(std::move(view.error()));
    std::copy(view->begin(), view->end(), bytes.begin());
  }
  return TarnelId(bytes);
}

// A tarnel id and where the tarnel it names starts in the image.
struct Origin {
  TarnelId id;
  // Negative when the front of the tarnel is missing: a page written at 8192 but found at 8000
  // gives -192.
  int64_t start = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Where a walk over the pages of a tarnel that starts at start begins.
uint64_t walk_from(int64_t start) noexcept {
  // A tarnel whose first bytes are cut off has no header left to step over.
  if (start < 0) return 0;
  return static_cast<uint64_t>(start) + kFileHeaderSize;
}

// Whether the first sealed pages from start on open with id: a few are tried, as damage may
// hide one but not all of them.
Result<bool> opens_pages(ImageReader& image, const Origin& origin, const PageKey& key) {
  // Only pages that were tried and did not open count towards this limit. Unreadable headers,
  // public pages and tree pages are passed over without using up a try.
  constexpr int kTries = 16;
  int tried = 0;
  bool opened = false;
  auto scanned = scan_pages(image, walk_from(origin.start), [&](const PageCandidate& c) {
    // Ends the trial with false, since a success would already have stopped it. The record scans
    // differ: they go on behind such a place.
    if (c.fit == PageCandidate::Fit::PastEnd) return PageScanStep::Stop;
    if (c.fit != PageCandidate::Fit::Whole) return PageScanStep::NextByte;
    auto header = read_page_header(c.bytes);
    if (!header) return PageScanStep::NextByte;
    if (header->mode == ProtectionMode::Public) return PageScanStep::PastPage;
    // Tree pages hold secrets and are never opened into plain memory.
    if (c.extent <= kSecurePageSize && looks_like_secure_node_page(c.bytes, *header, key)) {
      return PageScanStep::PastFullSlot;
    }
    // The id goes into the opening along with the key, so success vouches for both, which is what
    // lets origin_of tell two tarnels under one key apart.
    if (decode_page_with_page_key(c.bytes, origin.id, key.span())) {
      opened = true;
      return PageScanStep::Stop;
    }
    // After a failure the length in the header is unproven, so the search moves on by one byte
    // instead of jumping over what may be an intact page. The sixteenth failure stops it.
    return ++tried >= kTries ? PageScanStep::Stop : PageScanStep::NextByte;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return opened;
}

// Where a key directory says its tarnel starts: where it lies, less the offset it was
// written at.
Result<std::optional<int64_t>> start_of(ImageReader& image, const DecodedKeyDirectory& dir) {
  // The offset is compared first so that the subtraction cannot wrap: with a size of 100 and an
  // offset of 120 it would give a huge number and pass the second test.
  if (dir.page_offset > image.size() || image.size() - dir.page_offset < kPageHeaderSize) {
    return std::nullopt;
  }
  auto bytes = image.read_exact(dir.page_offset, kPageHeaderSize);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto fields = parse_page_header(*bytes, image.size() - dir.page_offset);
  // A directory that lies before the offset it was written at would need a negative start. That
  // case gives nothing here and is left to origin_from_commit_records, which can return one.
  if (!fields || fields->page_offset > dir.page_offset) return std::nullopt;
  // A directory found at 5000 whose header says 1000 puts the start at 4000.
  return static_cast<int64_t>(dir.page_offset - fields->page_offset);
}

// The tarnel id a commit authentication record names, read from a sealed page without looking
// at its seal: only a guess, which opening the page with it then checks.
std::optional<TarnelId> claimed_commit_id(std::span<const uint8_t> page,
                                          const PageHeaderFields& header, const PageKey& key) {
  // The tag length is subtracted from body_length on the next line, so a shorter body has to be
  // turned away first or the unsigned result would wrap. The page must also hold its whole
  // declared body, which the caller ensures by passing Whole candidates only.
  if (header.mode != ProtectionMode::Sealed || header.body_length < kTagSize) return std::nullopt;
  const auto body = page.subspan(kPageHeaderSize, header.body_length - kTagSize);
  page_api::ZeroizingBuffer plain(body.size());
  // Nothing decrypted here is authenticated, so each later step may meet garbage and answers it
  // with no id rather than an error. The plain bytes sit in a zeroizing buffer because they may be
  // real content.
  if (!crypto::aead_peek(key.span(), header.nonce, body, plain.span())) return std::nullopt;
  page_api::ZeroizingBuffer scratch;
  auto stream = unwrap_page_body(plain.span(), scratch);
  if (!stream) return std::nullopt;
  auto objects = decode_object_stream(*stream);
  if (!objects) return std::nullopt;
  for (const PageObject& object : *objects) {
    if (object.kind != static_cast<uint8_t>(ObjectKind::CommitAuth)) continue;
    const PagePayload::Plain* payload = object.payload.plain_bytes();
    if (payload == nullptr) continue;
    // A record that does not decode is passed over, and the next object of the page gets its
    // chance.
    if (auto auth = decode_commit_auth(payload->span())) return auth->tarnel_id;
  }
  return std::nullopt;
}

// With no header and no key directory left (the file's first bytes cut off), the first
// commit authentication record in the image whose page opens with the id it names gives the
// id, and where its page lies beside the offset it was written at gives the start.
Result<std::optional<Origin>> origin_from_commit_records(ImageReader& image, const PageKey& key) {
  std::optional<Origin> found;
  // Starts at position 0 rather than at walk_from, because the start is what this search has yet
  // to find.
  auto scanned = scan_pages(image, 0, [&](const PageCandidate& c) {
    if (c.fit != PageCandidate::Fit::Whole) return PageScanStep::NextByte;
    if (c.extent > kMaxPageSize) return PageScanStep::PastPage;
    auto header = read_page_header(c.bytes);
    if (!header) return PageScanStep::NextByte;
    if (c.extent <= kSecurePageSize && looks_like_secure_node_page(c.bytes, *header, key)) {
      return PageScanStep::PastFullSlot;
    }
    auto id = claimed_commit_id(c.bytes, *header, key);
    // The full decode is what turns the claimed id into evidence. Without it, an id read from
    // unauthenticated bytes could become the scanner's id.
    if (!id || !decode_page_with_page_key(c.bytes, *id, key.span())) return PageScanStep::NextByte;
    // Both offsets are made signed before subtracting, as the result may be below zero: a page
    // found at 3000 and written at 4096 gives -1096.
    found = Origin{*id, static_cast<int64_t>(c.offset) - static_cast<int64_t>(header->page_offset)};
    return PageScanStep::Stop;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return found;
}

// A header that passes its checks names the id; after a damaged one the key directories,
// which carry it too, are the better witness. When they name another tarnel than the header
// (one written behind another), the first whose pages open with the key is taken.
Result<Origin> origin_of(ImageReader& image, const PageKey& key) {
  // Kept in order of preference: the header, the best key directory, then the others. The trial
  // below takes the first that opens a page, so changing the order changes which tarnel wins.
  std::vector<Origin> candidates;
  auto add = [&](const Origin& o) {
    // Id and start must both match to count as a duplicate. When header and directories agree, one
    // candidate is left and no page has to be opened to choose.
    if (std::find(candidates.begin(), candidates.end(), o) == candidates.end())
      candidates.push_back(o);
  };
  if (image.size() >= kFileHeaderSize) {
    auto header = image.read_exact(0, kFileHeaderSize);
    if (!header) return std::unexpected(std::move(header.error()));
    auto decoded = read_header(*header);
    if (decoded) {
      add({decoded->id, 0});
    } else if (decoded.error().kind() == model::ErrorKind::UnsupportedFormatVersion) {
      // An unsupported version ends the search here: the id is taken from its raw field at start
      // 0, and neither the directories nor the key are consulted.
      auto id = id_bytes_of_header(image);
      if (!id) return std::unexpected(std::move(id.error()));
      return Origin{*id, 0};
    }
  }
  auto directories = scan_key_directories(image, std::nullopt);
  if (!directories) return std::unexpected(std::move(directories.error()));
  if (auto best = best_key_directory(*directories)) {
    auto start = start_of(image, *best);
    if (!start) return std::unexpected(std::move(start.error()));
    // A directory whose start cannot be worked out still names an id, so it is entered as starting
    // at 0.
    add({best->tarnel_id, start->value_or(0)});
  }
  for (const DecodedKeyDirectory& dir : *directories) {
    auto start = start_of(image, dir);
    if (!start) return std::unexpected(std::move(start.error()));
    add({dir.tarnel_id, start->value_or(0)});
  }
  // A sole candidate is returned untested, so a wrong key goes unnoticed at this point.
  if (candidates.size() == 1) return candidates.front();
  for (const Origin& candidate : candidates) {
    auto opens = opens_pages(image, candidate, key);
    if (!opens) return std::unexpected(std::move(opens.error()));
    if (*opens) return candidate;
  }
  // Reached with no candidates at all, and also when there were several and none opened a page. A
  // commit record that opens therefore outranks untested candidates.
  auto from_records = origin_from_commit_records(image, key);
  if (!from_records) return std::unexpected(std::move(from_records.error()));
  if (*from_records) return **from_records;
  // With no page to decide, as under a wrong key, preference alone decides. The raw header bytes
  // serve only when there is no candidate either.
  if (!candidates.empty()) return candidates.front();
  auto id = id_bytes_of_header(image);
  if (!id) return std::unexpected(std::move(id.error()));
  return Origin{*id, 0};
}

// Turns the label text of an inspected object back into its kind by comparing it with the labels
// of the four tree kinds. Any other label gives nothing, and RecordWalk then reports no place for
// it.
std::optional<ObjectKind> secure_kind_of(std::string_view label) noexcept {
  for (ObjectKind kind : {ObjectKind::VariableLeaf, ObjectKind::VariableInternal,
                          ObjectKind::FormLeaf, ObjectKind::FormInternal}) {
    if (object_kind_label(static_cast<uint8_t>(kind)) == label) return kind;
  }
  return std::nullopt;
}

// Counts what the walk could not read and hands every record of the pages it could to visit.
struct RecordWalk {
  // Both callbacks are held by reference, so a RecordWalk must not outlive the for_each_record
  // call that was given them.
  const std::function<void(const RecordView&)>& visit;
  const std::function<void(const SecureNodePlace&)>& visit_secure;
  int64_t start = 0;
  // Sums two things: the places passed to damaged, and objects of a record kind whose payload is
  // not plain. One page can thus add more than one.
  uint64_t corrupt = 0;

  void secure(const PageCandidate& candidate, const PageHeaderFields& header,
              const ObjectInspection& object) {
    const auto kind = secure_kind_of(object.kind);
    const auto offset = logical_of(candidate.offset, start);
    // An empty std::function throws when called, so visit_secure is tested first; it is empty when
    // the caller leaves it out.
    if (visit_secure && kind && offset) {
      visit_secure(SecureNodePlace{*offset, header.write_sequence, *kind});
    }
  }
  void damaged(const PageCandidate&) { ++corrupt; }
  void page(const PageCandidate& candidate, const PageHeaderFields&, const DecodedPage& decoded,
            uint64_t page_size) {
    const auto logical = logical_of(candidate.offset, start);
    // A page with no logical offset could not be looked up again by the point readers, so its
    // records are dropped, without being counted as corrupt.
    if (!logical) return;
    const uint64_t offset = *logical;
    for (const PageObject& object : decoded.objects) {
      const auto kind = record_kind_of(object.kind);
      if (!kind) continue;
      const PagePayload::Plain* plain = object.payload.plain_bytes();
      if (plain == nullptr) {
        // A decoded page holds plain payloads only; a secret one is no record.
        ++corrupt;
        continue;
      }
      // The view points into the decoded page, so a visitor that keeps the bytes has to copy them,
      // as scan_records does.
      visit(RecordView{plain->span(),
                       RecordPlace{decoded.write_sequence, page_size, offset, object.id, *kind}});
    }
  }
};

}  // namespace

// Leaf and internal nodes fold into one record kind, as do plain and packed file data, so the
// result no longer tells them apart. A byte that matches no case also gives nothing: a scan skips
// such an object and record_of refuses it.
std::optional<RecordKind> record_kind_of(uint8_t object_kind) noexcept {
  switch (static_cast<ObjectKind>(object_kind)) {
    case ObjectKind::CommitRoot:
      return RecordKind::CommitRoot;
    case ObjectKind::TocLeaf:
    case ObjectKind::TocInternal:
      return RecordKind::TocNode;
    case ObjectKind::FileData:
    case ObjectKind::PackedFileData:
      return RecordKind::FileData;
    case ObjectKind::Symlink:
      return RecordKind::Symlink;
    case ObjectKind::VariableSet:
      return RecordKind::VariableSet;
    case ObjectKind::VariableDelete:
      return RecordKind::VariableDelete;
    case ObjectKind::FreeIndexLeaf:
    case ObjectKind::FreeIndexInternal:
      return RecordKind::FreeIndexNode;
    case ObjectKind::Delete:
      return RecordKind::Delete;
    case ObjectKind::CommitAuth:
      return RecordKind::CommitAuth;
    case ObjectKind::KeyDirectory:
    case ObjectKind::VariableLeaf:
    case ObjectKind::VariableInternal:
    case ObjectKind::FormLeaf:
    case ObjectKind::FormInternal:
      break;
  }
  return std::nullopt;
}

// The key exists twice for a while: on the stack, where origin_of uses it for its trial openings,
// and in secure memory, which the scanner keeps. The secure copy is made first, so a failure there
// comes before any read of the image.
Result<PageScanner> PageScanner::create(ImageReader& image, std::span<const uint8_t> content_key) {
  PageKey key;
  derive_page_content_key(content_key, key.span());
  auto secure = page_api::SecureVec::try_from_slice(std::as_const(key).span());
  if (!secure) return std::unexpected(Error(secure.error()));
  auto origin = origin_of(image, key);
  if (!origin) return std::unexpected(std::move(origin.error()));
  return PageScanner(image, std::move(*secure), origin->id, origin->start);
}

// Adds start to a logical offset, in unsigned steps that refuse overflow and results before the
// image. With a start of -192, logical 8192 lies at 8000, while logical 100 was cut off and gives
// nothing.
std::optional<uint64_t> position_of(uint64_t logical, int64_t start) noexcept {
  if (start >= 0) {
    const auto s = static_cast<uint64_t>(start);
    if (logical > std::numeric_limits<uint64_t>::max() - s) return std::nullopt;
    return logical + s;
  }
  // Adding 1 before negating keeps the lowest int64_t value from overflowing. For -192 this is
  // 191, then 192.
  const uint64_t cut = static_cast<uint64_t>(-(start + 1)) + 1;
  if (logical < cut) return std::nullopt;
  return logical - cut;
}

// The inverse of position_of, with the two checks swapped. With a start of 4096, position 5000 is
// logical 904 and position 100 gives nothing; with a start of -192, position 0 is logical 192.
std::optional<uint64_t> logical_of(uint64_t position, int64_t start) noexcept {
  if (start >= 0) {
    const auto s = static_cast<uint64_t>(start);
    if (position < s) return std::nullopt;
    return position - s;
  }
  const uint64_t cut = static_cast<uint64_t>(-(start + 1)) + 1;
  if (position > std::numeric_limits<uint64_t>::max() - cut) return std::nullopt;
  return position + cut;
}

Result<std::optional<Header>> PageScanner::header() const {
  const auto at = position_of(0, start_);
  // For a negative start, logical 0 has no position, so a cut-off header is answered without
  // reading.
  if (!at || image_->size() < *at || image_->size() - *at < kFileHeaderSize) return std::nullopt;
  auto bytes = image_->read_exact(*at, kFileHeaderSize);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto header = read_header(*bytes);
  // A header that fails its checks is an empty result, not an error; errors are kept for failed
  // reads.
  if (!header) return std::nullopt;
  return std::optional<Header>(*header);
}

Result<std::vector<uint64_t>> PageScanner::commit_auth_offsets() const {
  PageKey key;
  if (auto loaded = load_page_key(key); !loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<uint64_t> out;
  auto scanned = scan_pages(*image_, walk_from(start_), [&](const PageCandidate& c) {
    if (c.fit != PageCandidate::Fit::Whole) return PageScanStep::NextByte;
    if (c.extent > kMaxPageSize) return PageScanStep::PastPage;
    auto header = read_page_header(c.bytes);
    if (!header) return PageScanStep::NextByte;
    if (c.extent <= kSecurePageSize && looks_like_secure_node_page(c.bytes, *header, key)) {
      return PageScanStep::PastFullSlot;
    }
    // A page that does not open is stepped into by one byte, as its length is unproven. One that
    // opens is jumped over whole, so bytes inside it are not taken for pages.
    auto page = decode_page_with_page_key(c.bytes, tarnel_id_, key.span());
    if (!page) return PageScanStep::NextByte;
    // Only the object's kind is looked at. Whether the record itself decodes is left to whoever
    // reads it through commit_auth_payload_at.
    const bool holds = std::any_of(page->objects.begin(), page->objects.end(), [](const auto& o) {
      return o.kind == static_cast<uint8_t>(ObjectKind::CommitAuth);
    });
    const auto logical = logical_of(c.offset, start_);
    if (holds && logical) out.push_back(*logical);
    return PageScanStep::PastPage;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return out;
}

Result<uint64_t> PageScanner::for_each_record(
    const std::function<void(const RecordView&)>& visit,
    const std::function<void(const SecureNodePlace&)>& visit_secure) const {
  PageKey key;
  if (auto loaded = load_page_key(key); !loaded) return std::unexpected(std::move(loaded.error()));
  RecordWalk walk{visit, visit_secure, start_};
  // Goes on after a length that runs past the end, as damage to one length field should not hide
  // the pages behind it, and begins behind the file header when that is present.
  const PageWalkRules rules{
      .stop_past_end = false, .step_over_secure_slot = true, .from = walk_from(start_)};
  if (auto walked = walk_pages(*image_, tarnel_id_, key, &page_key_, rules, walk); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return walk.corrupt;
}

Result<Scan> PageScanner::scan_records() const {
  Scan scan;
  auto corrupt = for_each_record([&](const RecordView& record) {
    // The view dies with the visit, so the payload is copied here. The whole result is held in
    // memory at once; for_each_record avoids that.
    scan.records.push_back(DecodedRecord{page_api::ZeroizingBuffer(record.payload), record.place});
  });
  if (!corrupt) return std::unexpected(std::move(corrupt.error()));
  scan.corrupt = *corrupt;
  // Stability matters for records of equal sequence: pages met with sequences 7, 3, 7 come out as
  // 3, then the first 7, then the second.
  model::stable_sort_by(scan.records, [](const DecodedRecord& a, const DecodedRecord& b) {
    return a.place.sequence < b.place.sequence;
  });
  return scan;
}

Result<std::span<const uint8_t>> PageScanner::page_bytes(uint64_t logical) const {
  const uint64_t len = image_->size();
  const auto position = position_of(logical, start_);
  if (!position) return std::unexpected(Error::truncated());
  const uint64_t offset = *position;
  // The first test keeps len - offset from wrapping, and the later comparison with the extent
  // relies on it too.
  if (offset > len || len - offset < kPageHeaderSize) return std::unexpected(Error::truncated());
  auto held = image_->read(offset, kPageHeaderSize);
  if (!held) return std::unexpected(std::move(held.error()));
  const auto extent = page_extent(*held);
  // Checked before the size limit, so an oversized length that also leaves the image is reported
  // as truncated.
  if (!extent || *extent > len - offset) return std::unexpected(Error::truncated());
  // No page is larger; reading one would only size a buffer from a damaged field.
  if (*extent > kMaxLargePageSize) {
    return std::unexpected(Error::security_limit("page body exceeds maximum page size"));
  }
  // The read may hand back more than the header asked for. When it covers the page, a second read
  // is spared.
  if (held->size() >= *extent) return held->first(static_cast<size_t>(*extent));
  return image_->read_exact(offset, *extent);
}

Status PageScanner::load_page_key(PageKey& key) const {
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  return file_format::load_page_key(page_key_, key);
}

Result<DecodedPage> PageScanner::page_at(uint64_t offset) const {
  PageKey key;
  if (auto loaded = load_page_key(key); !loaded) return std::unexpected(std::move(loaded.error()));
  return page_at(offset, key);
}

// The offset is logical and page_bytes converts it. The id fixed by create goes into the decoding,
// so a sealed page bound to another id is refused here.
Result<DecodedPage> PageScanner::page_at(uint64_t offset, const PageKey& key) const {
  auto bytes = page_bytes(offset);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_page_with_page_key(*bytes, tarnel_id_, key.span());
}

Result<DecodedRecord> PageScanner::record_of(const DecodedPage& page, const PageObject& object,
                                             uint64_t offset, uint64_t page_size) const {
  const auto kind = record_kind_of(object.kind);
  const PagePayload::Plain* plain = object.payload.plain_bytes();
  // Stricter than a scan, which silently skips kinds that are no records: a caller that asked for
  // this very object gets an error.
  if (!kind || plain == nullptr) return corrupt();
  return DecodedRecord{page_api::ZeroizingBuffer(plain->span()),
                       RecordPlace{page.write_sequence, page_size, offset, object.id, *kind}};
}

Result<DecodedRecord> PageScanner::record_at(uint64_t offset) const {
  auto page = page_at(offset);
  if (!page) return std::unexpected(std::move(page.error()));
  // Calling front on an empty vector is undefined, so a page without objects has to be turned away
  // before the last line.
  if (page->objects.empty()) return corrupt();
  // The page is looked up again because the slot size is worked out from its raw bytes, which
  // page_at does not return.
  auto bytes = page_bytes(offset);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto size = physical_page_size_from_page_slice(*bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  return record_of(*page, page->objects.front(), offset, *size);
}

Result<DecodedRecord> PageScanner::record_object_at(uint64_t offset, uint64_t object_id) const {
  auto page = page_at(offset);
  if (!page) return std::unexpected(std::move(page.error()));
  // Should an id occur twice in a page, the first object in page order is taken.
  const auto object = std::find_if(page->objects.begin(), page->objects.end(),
                                   [&](const PageObject& o) { return o.id == object_id; });
  if (object == page->objects.end()) return corrupt();
  auto bytes = page_bytes(offset);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto size = physical_page_size_from_page_slice(*bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  return record_of(*page, *object, offset, *size);
}

// Takes two kinds so that leaf and internal nodes can share a reader; callers after a single kind
// pass it twice. The first match decides: if its payload is not plain the call fails, even when a
// later object would fit.
Result<page_api::ZeroizingBuffer> PageScanner::first_payload_at(uint64_t offset, uint8_t kind_a,
                                                                uint8_t kind_b) const {
  auto page = page_at(offset);
  if (!page) return std::unexpected(std::move(page.error()));
  for (const PageObject& object : page->objects) {
    if (object.kind != kind_a && object.kind != kind_b) continue;
    const PagePayload::Plain* plain = object.payload.plain_bytes();
    if (plain == nullptr) return corrupt();
    return page_api::ZeroizingBuffer(plain->span());
  }
  return corrupt();
}

Result<page_api::ZeroizingBuffer> PageScanner::commit_root_payload_at(uint64_t offset) const {
  constexpr auto kind = static_cast<uint8_t>(ObjectKind::CommitRoot);
  return first_payload_at(offset, kind, kind);
}

Result<page_api::ZeroizingBuffer> PageScanner::commit_auth_payload_at(uint64_t offset) const {
  constexpr auto kind = static_cast<uint8_t>(ObjectKind::CommitAuth);
  return first_payload_at(offset, kind, kind);
}

// Accepts either form of node, and the result does not say which one matched.
Result<page_api::ZeroizingBuffer> PageScanner::toc_node_payload_at(uint64_t offset) const {
  return first_payload_at(offset, static_cast<uint8_t>(ObjectKind::TocLeaf),
                          static_cast<uint8_t>(ObjectKind::TocInternal));
}

Result<page_api::SecureVec> PageScanner::secure_object_payload_at(
    uint64_t offset, std::initializer_list<ObjectKind> kinds) const {
  auto bytes = page_bytes(offset);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The still sealed page is copied into secure memory and that buffer is handed to the decoder,
  // so the opened content does not pass through an ordinary buffer on this side.
  auto raw = page_api::SecureVec::try_from_slice(*bytes);
  if (!raw) return std::unexpected(Error(raw.error()));
  auto page = decode_single_object_page_secure(std::move(*raw), tarnel_id_, page_key_);
  if (!page) return std::unexpected(std::move(page.error()));
  for (const PageObject& object : page->objects) {
    const bool wanted = std::any_of(kinds.begin(), kinds.end(), [&](ObjectKind k) {
      return object.kind == static_cast<uint8_t>(k);
    });
    if (!wanted) continue;
    const page_api::SecureVec* secure = object.payload.secure_bytes();
    // The reverse of first_payload_at: here a payload outside secure memory is the one refused.
    if (secure == nullptr) return corrupt();
    // The decoded page owns the payload and is destroyed on return, so the caller gets a clone,
    // itself in secure memory. Making it can fail, and that error is passed on.
    auto copy = secure->try_clone();
    if (!copy) return std::unexpected(Error(copy.error()));
    return std::move(*copy);
  }
  // Also the outcome for an empty list of kinds, which matches no object.
  return corrupt();
}

}  // namespace tarnel::file_format
