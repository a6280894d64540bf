// Opening a tarnel's storage: the header or a scan, the commit to load, its key directory and
// its namespace.
#include "tarnel_api/tarnel/open_steps.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/storage/free_index.h"
#include "tarnel_api/storage/free_slot.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_btree.h"
#include "tarnel_api/toc/toc_codec.h"

namespace tarnel::engine {

namespace {

using file_format::CommitAuth;
using file_format::CommitRoot;
using file_format::ObjectKind;
using file_format::PageCandidate;
using file_format::PageScanStep;

constexpr unsigned kMaxTreeDepth = 8;

// A copy of the payload of the first object of the kind, if any.
std::optional<std::vector<uint8_t>> first_payload(const DecodedPage& page, ObjectKind kind) {
  for (const auto& o : page.objects) {
    if (o.kind != static_cast<uint8_t>(kind)) continue;
    const auto* plain = o.payload.plain_bytes();
    if (plain == nullptr) return std::nullopt;
    return std::vector<uint8_t>(plain->data(), plain->data() + plain->size());
  }
  return std::nullopt;
}

const PageObject* first_object_of(const DecodedPage& page, uint8_t a, uint8_t b) {
  for (const auto& o : page.objects) {
    if (o.kind == a || o.kind == b) return &o;
  }
  return nullptr;
}

// A read that failed says nothing about the bytes: only damage may send the open to an older
// commit, never an I/O error, or the next commit would be built on the older state and drop
// the newer one.
bool read_failed(const Error& e) {
  return e.kind() == model::ErrorKind::Io;
}

// The commit root a page holds; a page without one is CorruptHeader.
Result<CommitRoot> commit_root_in(const DecodedPage& page) {
  auto payload = first_payload(page, ObjectKind::CommitRoot);
  if (!payload) return std::unexpected(Error::corrupt_header());
  return file_format::decode_commit_root(*payload);
}

// What a scan of an image does at a candidate no page can be: past the end nothing more is
// whole, and a length no page has is no page.
PageScanStep step_past(const PageCandidate& c) {
  return c.fit == PageCandidate::Fit::PastEnd ? PageScanStep::Stop : PageScanStep::NextByte;
}

}  // namespace

Result<std::optional<FoundCommitRoot>> newest_root_by_sequence(
    file_format::ImageReader& image,
    const std::function<Result<CommitRoot>(uint64_t offset)>& root_at) {
  std::optional<FoundCommitRoot> kept;
  std::optional<Error> failed;
  auto scanned =
      file_format::scan_pages(image, file_format::kFileHeaderSize, [&](const PageCandidate& c) {
        if (c.fit != PageCandidate::Fit::Whole) return step_past(c);
        Result<CommitRoot> root = root_at(c.offset);
        if (!root) {
          if (!read_failed(root.error())) return PageScanStep::NextByte;
          failed = root.error();
          return PageScanStep::Stop;
        }
        if (!kept || root->page_sequence > kept->root.page_sequence) {
          kept = FoundCommitRoot{c.offset, *root};
        }
        return PageScanStep::PastPage;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (failed) return std::unexpected(std::move(*failed));
  return kept;
}

namespace {

// What reading the contents tree builds: the namespace, the leaf list, the records' reference
// counts (taken as each leaf is read, while its entries are at hand) and the nodes seen.
struct TreeLoad {
  EntryTable& map;
  std::vector<LeafRef>& leaves;
  SpaceAccounting& space;
  std::unordered_set<uint64_t> seen;
  std::vector<const TocEntry*> placed;  // the entries of the leaf being read
  // Gathered as the leaves are read, for a commit without a free index.
  std::vector<storage::FreeSlot>* tombstone_slots;
};

// A node reached twice would let a crafted tree make the reader loop or blow up; a tree the
// engine wrote never shares a node.
Result<toc::TocTreeNode> decode_toc_subtree(const TarnelCore& t, uint64_t offset, TreeLoad& load,
                                            unsigned depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(Error::corrupt_record());
  if (!load.seen.insert(offset).second) return std::unexpected(Error::corrupt_record());
  auto page = t.read_page_once(offset);
  if (!page) return std::unexpected(page.error());
  const PageObject* obj = first_object_of(**page, static_cast<uint8_t>(ObjectKind::TocLeaf),
                                          static_cast<uint8_t>(ObjectKind::TocInternal));
  if (obj == nullptr || obj->payload.plain_bytes() == nullptr) {
    return std::unexpected(Error::corrupt_record());
  }
  // A leaf's entries are decoded straight into the table, where they stay. The tree and the
  // leaf list keep its first entry and its count only: a commit learns which leaves changed
  // from the dirty paths.
  auto& map = load.map;
  load.placed.clear();
  // Leaves come in path order, so each entry goes at the table's end; a damaged tree whose
  // paths are out of order or repeated is put in order when the load ends.
  auto place = [&](TarnelPath&& path) -> Result<TocEntry*> {
    TocEntry& entry = map.append_loaded(std::move(path));
    load.placed.push_back(&entry);
    return &entry;
  };
  auto node = toc::decode_toc_node_into(obj->payload.plain_bytes()->span(), place);
  if (!node) return std::unexpected(node.error());
  if (node->is_leaf()) {
    toc::TocLeaf slim{{}, offset, load.placed.size()};
    if (!load.placed.empty()) slim.entries.push_back(*load.placed.front());
    load.space.add_leaf_entry_refs(load.placed);
    if (load.tombstone_slots != nullptr) {
      for (const TocEntry* e : load.placed) {
        if (e->tombstone) {
          load.tombstone_slots->push_back({e->record_page_offset, e->record_page_length});
        }
      }
    }
    load.leaves.push_back(std::make_shared<const toc::TocLeaf>(slim));
    return toc::TocTreeNode{std::move(slim)};
  }
  toc::TocInternal internal{{}, offset};
  const auto& children = *node->children();
  internal.children.reserve(children.size());
  for (const auto& child : children) {
    auto sub = decode_toc_subtree(t, child.offset, load, depth + 1);
    if (!sub) return std::unexpected(sub.error());
    internal.children.push_back(std::move(*sub));
  }
  return toc::TocTreeNode{std::move(internal)};
}

// The free slots the free index below offset lists.
Result<std::vector<storage::FreeSlot>> read_free_index_slots(const TarnelCore& t, uint64_t offset) {
  return storage::free_index::read_free_index(
      offset, [&](uint64_t at) -> Result<storage::free_index::LoadedNode> {
        auto page = t.read_page(at);
        if (!page) return std::unexpected(page.error());
        if (auto leaf = first_payload(*page, ObjectKind::FreeIndexLeaf)) {
          return storage::free_index::LoadedNode{storage::free_index::kLeafObjectKind,
                                                 std::move(*leaf)};
        }
        if (auto internal = first_payload(*page, ObjectKind::FreeIndexInternal)) {
          return storage::free_index::LoadedNode{storage::free_index::kInternalObjectKind,
                                                 std::move(*internal)};
        }
        return std::unexpected(Error::corrupt_header());
      });
}

// Without a free index, the slots of the tombstones are what is known to be free.
void rebuild_free_slots_from_tombstones(storage::FreeSpace& free_space,
                                        const std::vector<storage::FreeSlot>& tombstones) {
  free_space.clear();
  for (const storage::FreeSlot& slot : tombstones)
    free_space.add(slot.start, slot.length);
}

// Checks one commit auth at offset: its page, record, tarnel id and signatures. Returns the
// decoded auth and the digest of its payload.
struct CheckedAuth {
  CommitAuth auth;
  file_format::Checksum digest{};
};

Result<CheckedAuth> check_auth_at(const OpenPages& pages, uint64_t offset) {
  auto page = pages.read_page(offset);
  if (!page) {
    if (read_failed(page.error())) return std::unexpected(page.error());
    return std::unexpected(Error::corrupt_record());
  }
  auto payload = first_payload(*page, ObjectKind::CommitAuth);
  if (!payload) return std::unexpected(Error::corrupt_record());
  CheckedAuth out;
  out.digest = file_format::commit_auth_digest(*payload);
  auto auth = file_format::decode_commit_auth(*payload);
  if (!auth || auth->tarnel_id != pages.tarnel_id) return std::unexpected(Error::corrupt_record());
  auto message = file_format::commit_auth_message(*auth);
  if (!message) return std::unexpected(Error::corrupt_record());
  if (!keys::verify_commit_signatures(*message, auth->signatures)) {
    return std::unexpected(Error::corrupt_record());
  }
  out.auth = std::move(*auth);
  return out;
}

// The root an auth names, when its bytes match the signed checksum and sequence; nullopt when
// they do not, an error when they could not be read.
Result<std::optional<CommitRoot>> root_of(const OpenPages& pages, const CommitAuth& auth) {
  auto page = pages.read_page(auth.commit_root_offset);
  if (!page) {
    if (read_failed(page.error())) return std::unexpected(page.error());
    return std::nullopt;
  }
  auto payload = first_payload(*page, ObjectKind::CommitRoot);
  if (!payload || file_format::strong_checksum(*payload) != auth.commit_root_checksum) {
    return std::nullopt;
  }
  auto root = file_format::decode_commit_root(*payload);
  if (!root || root->page_sequence != auth.page_sequence) return std::nullopt;
  return std::optional<CommitRoot>(std::move(*root));
}

}  // namespace

// Walks the chain from the auth at offset to the newest commit whose root checks out.
Result<ChosenCommit> walk_commit_chain(const OpenPages& pages, uint64_t offset) {
  std::optional<file_format::Checksum> expected;
  std::unordered_set<uint64_t> seen;
  while (true) {
    // A chain that loops back on itself can never reach a commit.
    if (!seen.insert(offset).second) return std::unexpected(Error::corrupt_record());
    auto checked = check_auth_at(pages, offset);
    if (!checked) return std::unexpected(checked.error());
    if (expected && *expected != checked->digest) return std::unexpected(Error::corrupt_record());
    auto root = root_of(pages, checked->auth);
    if (!root) return std::unexpected(root.error());
    if (*root) {
      return ChosenCommit{offset, checked->digest, checked->auth.commit_root_offset, **root};
    }
    expected = checked->auth.previous_commit_auth_digest;
    offset = checked->auth.previous_commit_auth_offset;
    if (offset == 0) return std::unexpected(Error::corrupt_record());
  }
}

// After a damaged header: the newest commit that a verifying chain reaches from the auth
// written last. Sequence numbers cannot tell which that is: a commit whose header never landed
// leaves an auth behind, and the commits made after the file was reopened count on from the
// older header, below it. File order can: commit records always go to the end of the file,
// never into free space, and nothing shortens a file past a record it keeps, so a later auth
// always lies behind every earlier one (an auth extended by another also lies before it).
// Tries the auths found in the image from the last; none found at all gives nullopt, auths
// found but no commit reached is CorruptRecord.
Result<std::optional<ChosenCommit>> scan_signed_commit(const OpenPages& pages,
                                                       file_format::ImageReader& image) {
  std::vector<uint64_t> auths;
  std::optional<Error> failed;
  auto scanned =
      file_format::scan_pages(image, file_format::kFileHeaderSize, [&](const PageCandidate& c) {
        if (c.fit != PageCandidate::Fit::Whole) return step_past(c);
        auto page = pages.read_page(c.offset);
        if (!page) {
          if (!read_failed(page.error())) return PageScanStep::NextByte;
          failed = page.error();
          return PageScanStep::Stop;
        }
        if (auto payload = first_payload(*page, ObjectKind::CommitAuth)) {
          if (file_format::decode_commit_auth(*payload)) auths.push_back(c.offset);
        }
        return PageScanStep::PastPage;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (failed) return std::unexpected(std::move(*failed));
  if (auths.empty()) return std::optional<ChosenCommit>();
  for (auto at = auths.rbegin(); at != auths.rend(); ++at) {
    auto chosen = walk_commit_chain(pages, *at);
    if (chosen) return std::optional<ChosenCommit>(*chosen);
    if (read_failed(chosen.error())) return std::unexpected(chosen.error());
  }
  return std::unexpected(Error::corrupt_record());
}

namespace {

// Free slots are the container's word: one that does not lie wholly between the header and
// the end of the stored file (a faulty or hostile writer) would have the next commit write far
// past the end, so only the part inside is kept.
void clip_free_slots(storage::FreeSpace& free_space, uint64_t stored_len) {
  std::vector<storage::FreeSlot> inside;
  bool clipped = false;
  for (const storage::FreeSlot& slot : free_space.slots()) {
    const uint64_t slot_end = files::saturating_add(slot.start, slot.length);
    const uint64_t start = std::max<uint64_t>(slot.start, file_format::kFileHeaderSize);
    const uint64_t end = std::min(slot_end, stored_len);
    clipped |= start != slot.start || end != slot_end;
    if (start < end) inside.push_back({start, end - start});
  }
  if (clipped) free_space.replace_slots(inside);
}

}  // namespace

Result<OpenStart> read_header_or_scan(storage::Storage& storage) {
  OpenStart start;
  auto header_bytes = storage.read_at(0, file_format::kFileHeaderSize);
  if (!header_bytes) return std::unexpected(header_bytes.error());
  start.header_bytes = std::move(*header_bytes);
  if (auto h = file_format::read_header(start.header_bytes)) {
    start.header = *h;
    return start;
  } else if (h.error().kind() == model::ErrorKind::UnsupportedFormatVersion) {
    // A newer format must not be taken for a damaged one and written over.
    return std::unexpected(h.error());
  }
  auto len = storage.len();
  if (!len) return std::unexpected(len.error());
  auto all = storage.read_at(0, *len);
  if (!all) return std::unexpected(all.error());
  start.image = std::move(*all);
  start.header_damaged = true;
  auto scanned =
      file_format::best_key_directory(file_format::scan_key_directories(start.image, {}));
  if (!scanned) return std::unexpected(Error::corrupt_header());
  start.header = file_format::Header{scanned->tarnel_id, 0, 0, scanned->page_offset, 0};
  return start;
}

Result<std::optional<ChosenCommit>> choose_commit(const OpenPages& pages, const OpenStart& start) {
  const file_format::Header& header = start.header;
  if (header.commit_auth_offset != 0) {
    auto chosen = walk_commit_chain(pages, header.commit_auth_offset);
    if (!chosen) return std::unexpected(chosen.error());
    return std::optional<ChosenCommit>(std::move(*chosen));
  }
  if (start.header_damaged) {
    file_format::MemoryImage image(start.image);
    auto chosen = scan_signed_commit(pages, image);
    if (!chosen || *chosen) return chosen;
    // A key directory without any readable commit is a damaged container, not an empty
    // one: opening it empty would hide what was lost and invite writing over it.
    auto found = newest_root_by_sequence(image, [&](uint64_t at) -> Result<CommitRoot> {
      auto page = pages.read_page(at);
      if (!page) return std::unexpected(page.error());
      return commit_root_in(*page);
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::corrupt_header());
    return std::optional<ChosenCommit>(ChosenCommit{0, {}, (*found)->offset, (*found)->root});
  }
  if (header.commit_root_offset != 0) {
    // Every commit is signed: a root without an auth was not put there by a commit, and
    // loading it would trust bytes nobody vouched for.
    return std::unexpected(Error::corrupt_record());
  }
  // The intact header names no commit, and there is none: a root found by scanning was left
  // by a first commit that never reached its header, and nothing signed it.
  return std::optional<ChosenCommit>();
}

Result<bool> key_directory_committed(const OpenPages& pages, const OpenStart& start,
                                     uint64_t generation) {
  auto chosen = choose_commit(pages, start);
  if (!chosen) {
    if (read_failed(chosen.error())) return std::unexpected(chosen.error());
    return true;
  }
  if (!*chosen) return true;
  CommitRoot root = (*chosen)->root;
  std::unordered_set<uint64_t> seen{(*chosen)->root_offset};
  // Generations only grow along the chain, so the walk stops at the first older one.
  while (true) {
    const uint64_t named = root.key_directory_generation;
    if (named == generation) return true;
    if (named < generation) return false;
    const uint64_t previous = root.previous_commit_root;
    if (previous == 0) return generation < named;
    if (!seen.insert(previous).second) return false;
    auto page = pages.read_page(previous);
    if (!page) {
      if (read_failed(page.error())) return std::unexpected(page.error());
      return false;
    }
    auto older = commit_root_in(*page);
    if (!older) return false;
    root = *older;
  }
}

Result<std::optional<std::vector<keys::KeySlot>>> load_key_directory(
    const OpenPages& pages, std::array<uint64_t, 2> offsets, uint64_t generation, bool read_only) {
  std::vector<file_format::DecodedKeyDirectory> candidates;
  bool named = false;
  for (uint64_t at : offsets) {
    if (at == 0) continue;
    named = true;
    auto page = pages.read_page(at);
    if (!page) {
      if (read_failed(page.error())) return std::unexpected(page.error());
      continue;
    }
    auto dir = file_format::decode_key_directory_decoded_page(*page, at, pages.tarnel_id);
    if (dir && dir->generation == generation) candidates.push_back(std::move(*dir));
  }
  if (auto best = file_format::best_key_directory(std::move(candidates))) {
    return std::optional<std::vector<keys::KeySlot>>(std::move(best->slots));
  }
  if (named && !read_only) {
    // Writing on would drop the slots for good; reading needs none.
    return std::unexpected(
        Error(model::ErrorKind::CorruptRecord, "key directory damaged; recover the tarnel"));
  }
  return std::optional<std::vector<keys::KeySlot>>();
}

Result<LoadedNamespace> load_namespace(const TarnelCore& reader, SpaceAccounting& space,
                                       uint64_t toc_root, uint64_t free_index_root) {
  LoadedNamespace loaded;
  Result<toc::TocTreeNode> tree = std::unexpected(Error::corrupt_record());
  try {
    TreeLoad load{loaded.entries,
                  loaded.toc_leaves,
                  space,
                  {},
                  {},
                  free_index_root == 0 ? &loaded.tombstone_slots : nullptr};
    tree = decode_toc_subtree(reader, toc_root, load, 0);
    if (tree) {
      const EntryTable::LoadOrder order = loaded.entries.finish_load();
      // A path read twice was counted twice; the table keeps one entry, so the counts are
      // taken again from it.
      if (order.repeated) space.rebuild_ref_counts(loaded.entries);
      if (order.reordered && free_index_root == 0) {
        loaded.tombstone_slots.clear();
        for (const auto& [path, entry] : loaded.entries) {
          if (entry.tombstone) {
            loaded.tombstone_slots.push_back({entry.record_page_offset, entry.record_page_length});
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // A namespace too large for this machine's memory is refused, not half loaded; what was
    // loaded goes with this frame.
    return std::unexpected(Error::security_limit("tarnel contents do not fit in memory"));
  }
  if (!tree) return std::unexpected(tree.error());
  loaded.toc_tree = std::move(*tree);
  model::stable_sort_by(loaded.toc_leaves, [](const LeafRef& a, const LeafRef& b) {
    std::string_view pa = a->entries.empty() ? std::string_view() : a->entries.front().path.view();
    std::string_view pb = b->entries.empty() ? std::string_view() : b->entries.front().path.view();
    return pa < pb;
  });
  if (free_index_root != 0) {
    auto slots = read_free_index_slots(reader, free_index_root);
    if (!slots) return std::unexpected(slots.error());
    loaded.free_slots = std::move(*slots);
  }
  return loaded;
}

Result<Tarnel> Tarnel::open_storage_with_secret_key(StorageBackend storage,
                                                    page_api::SecureVec content_key,
                                                    const TarnelOptions& options) {
  return open_storage(std::move(storage), std::move(content_key), options, false);
}

Result<Tarnel> Tarnel::open_storage(StorageBackend storage, page_api::SecureVec content_key,
                                    const TarnelOptions& options, bool read_only) {
  auto start = read_header_or_scan(storage);
  if (!start) return std::unexpected(start.error());

  Tarnel t(std::move(storage), std::move(content_key), start->header.id, options);
  t.durable_header_.note(start->header_bytes);
  t.storage_read_only_ = read_only;
  t.note_committed_end();
  const OpenPages pages{t.tarnel_id_, [&t](uint64_t at) { return t.read_page(at); }};
  CommitState& c = t.commit_;
  c.page_sequence = start->header.page_write_sequence;
  c.commit_root_offset = start->header.commit_root_offset;

  auto chosen = choose_commit(pages, *start);
  if (!chosen) return std::unexpected(chosen.error());
  start->image.clear();
  start->image.shrink_to_fit();
  // The key directory is the one the chosen commit names, and no other: a directory found by
  // scanning may be anyone's (directories are not sealed), and slots adopted from it would be
  // written back by the next slot change in place of the real ones.
  c.key_directory_offsets = {0, 0};
  c.key_directory_generation = 0;
  if (*chosen) {
    const CommitRoot& root = (*chosen)->root;
    c.commit_root_offset = (*chosen)->root_offset;
    if ((*chosen)->auth_offset != 0) {
      c.commit_auth_offset = (*chosen)->auth_offset;
      c.previous_auth_digest = (*chosen)->auth_digest;
    }
    c.page_sequence = root.page_sequence;
    c.toc_root = root.toc_root;
    c.variable_root = root.variable_root;
    c.form_root = root.form_root;
    c.free_index_root = root.free_index_root;
    c.key_directory_offsets = {root.key_directory_mirror_0, root.key_directory_mirror_1};
    c.key_directory_generation = root.key_directory_generation;
  }

  auto slots =
      load_key_directory(pages, c.key_directory_offsets, c.key_directory_generation, read_only);
  if (!slots) return std::unexpected(slots.error());
  if (*slots) t.key_slots_ = std::move(**slots);

  if (c.toc_root != 0) {
    auto loaded = load_namespace(t, t.space_, c.toc_root, c.free_index_root);
    if (!loaded) return std::unexpected(loaded.error());
    t.ns_.entries = std::move(loaded->entries);
    t.ns_.toc_tree = std::move(loaded->toc_tree);
    t.ns_.toc_leaves = std::move(loaded->toc_leaves);
    if (loaded->free_slots) {
      t.space_.free_space().replace_slots(*loaded->free_slots);
    } else {
      rebuild_free_slots_from_tombstones(t.space_.free_space(), loaded->tombstone_slots);
    }
    auto len = t.storage_len();
    if (!len) return std::unexpected(len.error());
    clip_free_slots(t.space_.free_space(), *len);
  }
  return t;
}

}  // namespace tarnel::engine
