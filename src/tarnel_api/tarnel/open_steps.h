#pragma once

// The steps of opening a tarnel's storage, each with its own inputs and outputs: where the open
// starts (the header, or a scan of the whole file when the header is damaged), which commit it
// loads, which key slots it adopts, and the namespace that commit names.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/free_slot.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

// Where an open starts.
struct OpenStart {
  std::vector<uint8_t> header_bytes;  // the first 96 bytes as stored
  // As read, or, after a damaged header, naming only the tarnel id of the newest key
  // directory found.
  file_format::Header header;
  bool header_damaged = false;
  std::vector<uint8_t> image;  // the whole store, read only after a damaged header
};

// Reads the header; when it is damaged, reads the whole store and takes the tarnel id from the
// newest key directory in it (none is CorruptHeader). A header of another version is refused.
Result<OpenStart> read_header_or_scan(storage::Storage& storage);

// The pages the later steps read, decoded with the tarnel's key at the offset they are asked
// for.
struct OpenPages {
  model::TarnelId tarnel_id;
  std::function<Result<DecodedPage>(uint64_t offset)> read_page;
};

// The commit an open loads. auth_offset is 0 for a root found without any authentication
// record (the scan's last resort).
struct ChosenCommit {
  uint64_t auth_offset = 0;
  file_format::Checksum auth_digest{};
  uint64_t root_offset = 0;
  file_format::CommitRoot root;

  friend bool operator==(const ChosenCommit&, const ChosenCommit&) = default;
};

// The newest commit whose root checks out, walking the chain back from the commit
// authentication record at offset: every record on the way must verify and chain to the one
// before; only a damaged root lets the walk step back. CorruptRecord when no commit is
// reached; a failed read is that read's error.
Result<ChosenCommit> walk_commit_chain(const OpenPages& pages, uint64_t offset);

// After a damaged header, the commit a verifying chain reaches from the authentication record
// written last in the image (see open.cpp for why file order tells which that is); nullopt
// when the image holds no authentication record, CorruptRecord when it holds some but none
// reaches a commit.
Result<std::optional<ChosenCommit>> scan_signed_commit(const OpenPages& pages,
                                                       file_format::ImageReader& image);

// A commit root and where it lies.
struct FoundCommitRoot {
  uint64_t offset = 0;
  file_format::CommitRoot root;
};
// The last resort of a damaged image without any authentication record: the valid root with
// the highest sequence among the pages of image, root_at(offset) reading one. Only a failed
// read ends it with an error.
Result<std::optional<FoundCommitRoot>> newest_root_by_sequence(
    file_format::ImageReader& image,
    const std::function<Result<file_format::CommitRoot>(uint64_t offset)>& root_at);

// The commit the header names, walked back to the newest one whose root checks out; after a
// damaged header, the newest commit a verifying chain reaches from the authentication record
// written last in the image, or, when the image holds none, the valid root with the highest
// sequence. nullopt when an intact header names no commit. A header naming a root without an
// authentication record, and a scan that finds records but no commit, are CorruptRecord.
Result<std::optional<ChosenCommit>> choose_commit(const OpenPages& pages, const OpenStart& start);

// Whether a key directory of generation belongs to a durable commit: a signed commit root names
// that generation, or it is older than every root (or nothing was ever committed). A directory
// that a failed commit left behind carries a generation no root names, and must not unlock the
// file. A store whose signed chain cannot be read at all tells nothing and admits it (recovery
// needs the key); a failed read is its error.
Result<bool> key_directory_committed(const OpenPages& pages, const OpenStart& start,
                                     uint64_t generation);

// The slots of the key directory that the chosen commit names at offsets, with its generation.
// nullopt when none decodes: a writable open of a commit that names one is refused, since
// writing on would drop the slots for good.
Result<std::optional<std::vector<keys::KeySlot>>> load_key_directory(
    const OpenPages& pages, std::array<uint64_t, 2> offsets, uint64_t generation, bool read_only);

// The contents tree at a commit's toc root, and the free slots its free index lists (nullopt
// when it has none: they are rebuilt from the tombstones then).
struct LoadedNamespace {
  EntryTable entries;
  toc::TocTreeNode toc_tree;
  std::vector<LeafRef> toc_leaves;  // in path order
  std::optional<std::vector<storage::FreeSlot>> free_slots;
  // Without a free index: the record slots of the tombstones, in path order.
  std::vector<storage::FreeSlot> tombstone_slots;
};
// reader reads the pages; the leaf list keeps each leaf's first entry and entry count; space
// (holding no counts yet) counts the references of the entries' records.
Result<LoadedNamespace> load_namespace(const TarnelCore& reader, SpaceAccounting& space,
                                       uint64_t toc_root, uint64_t free_index_root);

}  // namespace tarnel::engine
