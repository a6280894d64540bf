#pragma once

// The engine's handles: what a read-only and a writable tarnel can do, over the state pieces
// each has its own header for.

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/list_options.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/storage/shared_page_set.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/byte_source.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/decoded_frame_cache.h"
#include "tarnel_api/tarnel/durable_header.h"
#include "tarnel_api/tarnel/forms.h"
#include "tarnel_api/tarnel/handle_stats.h"
#include "tarnel_api/tarnel/inspection.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/tarnel_listing.h"
#include "tarnel_api/tarnel/unlock.h"
#include "tarnel_api/tarnel/variables.h"
#include "tarnel_api/tarnel/vault_owner_key.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

using file_format::DecodedPage;
using file_format::PageObject;
using keys::KeySlot;
using keys::OwnerSigningKeyPair;
using model::ListOptions;
using model::TarnelId;
using model::TarnelPath;
using storage::StorageBackend;
using storage::TarnelOptions;
using toc::TarnelEntry;
using toc::TocEntry;

// Of extraction (extraction.h).
class ExtractionThreads;

// What a read-only and a writable handle have in common: the storage, the keys, the namespace
// and everything staged for the next commit. One thread uses a handle at a time; workers use
// clones.
class TarnelCore {
 public:
  TarnelCore(TarnelCore&&) noexcept = default;
  TarnelCore& operator=(TarnelCore&&) noexcept = default;

  // --- identity, state and options ---
  const TarnelId& tarnel_id() const noexcept { return tarnel_id_; }
  const CommitState& commit_state() const noexcept { return commit_; }
  const std::vector<KeySlot>& key_slots() const noexcept { return key_slots_; }
  const EntryTable& entries() const noexcept { return ns_.entries; }
  const NamespaceState& namespace_state() const noexcept { return ns_; }
  const SpaceAccounting& space_state() const noexcept { return space_; }
  bool has_owner_signing_key() const noexcept { return owner_signing_key_.has_value(); }
  bool contact_opened() const noexcept { return contact_opened_; }
  // The refusal text a failed durable write left, until the handle is reopened.
  const std::optional<std::string>& failed_write() const noexcept { return failed_write_; }
  const StorageBackend& storage() const noexcept { return storage_; }
  // Sets aside address space for an in-memory store that will grow to about bytes, so that
  // growing it never holds the old and the new copy at once; pages are only taken as they are
  // written. Nothing for a file store, or when the space cannot be had.
  void reserve_memory_storage(uint64_t bytes) noexcept;

  TarnelOptions options() const noexcept;
  storage::WorkerPolicy worker_policy() const noexcept { return worker_policy_; }
  void set_worker_policy(storage::WorkerPolicy policy) noexcept { worker_policy_ = policy; }
  storage::WorkloadProfile workload_profile() const noexcept { return workload_profile_; }
  void set_workload_profile(storage::WorkloadProfile p) noexcept { workload_profile_ = p; }
  const ImportStats& import_stats() const noexcept { return import_stats_; }
  void reset_import_stats() noexcept { import_stats_ = {}; }
  PageCacheStats page_cache_stats() const noexcept;

  // --- page access ---
  // The decoded page at offset, through the page cache; the caller gets its own copy.
  [[nodiscard]] Result<DecodedPage> read_page(uint64_t offset) const;
  // The same page shared with the cache, for readers that only look: no copy is made.
  [[nodiscard]] Result<std::shared_ptr<const DecodedPage>> read_page_shared(uint64_t offset) const;
  // The same for a page read once and decoded into the handle (a contents node at open): it
  // is not left in the cache unless it was there already.
  [[nodiscard]] Result<std::shared_ptr<const DecodedPage>> read_page_once(uint64_t offset) const;
  // The same for content read once, front to back: see PageCache::read_page_streamed.
  [[nodiscard]] Result<std::shared_ptr<const DecodedPage>> read_page_streamed(
      uint64_t offset) const;
  // The page key of ordinary pages, derived inside the content key's secure access.
  [[nodiscard]] Status derive_page_key(file_format::PageKey& out) const;
  // Stages a page for the next flush; nothing is written here.
  [[nodiscard]] Status write_decoded_page_at_with_policy(uint64_t offset, uint64_t write_sequence,
                                                         std::vector<PageObject> objects,
                                                         bool discard_after_flush);
  // A free slot (best fit) or the end of everything stored and staged.
  [[nodiscard]] Result<uint64_t> allocate_page_offset(uint64_t size);
  [[nodiscard]] Status flush_dirty_pages();
  [[nodiscard]] Status flush_discardable_pages();
  // Stages zeros over a slot that lies wholly in the stored bytes and remembers it for this
  // commit's free index; a page staged past the end is dropped unwritten, any other slot
  // reaching past it is left alone.
  [[nodiscard]] Status zero_page_and_free(uint64_t offset, uint64_t length);
  void publish_redacted_free_slots();
  void add_entry_record_refs(const TocEntry& entry);
  void rebuild_record_ref_counts();
  void mark_toc_dirty(const TarnelPath& path);
  // The same for a run of paths in increasing order: hint is where the last one of the run
  // went (end() before the first), and each path after it costs a comparison or two.
  void mark_toc_dirty(const TarnelPath& path, std::set<TarnelPath>::iterator& hint);
  void mark_toc_dirty_paths(std::span<const TarnelPath> paths);
  [[nodiscard]] Result<const OwnerSigningKeyPair*> require_owner_signing_key() const;
  // The store's length, and that length extended by the staged pages.
  [[nodiscard]] Result<uint64_t> storage_len() const;
  [[nodiscard]] Result<uint64_t> virtual_len() const;

  // --- listing and lookup ---
  // Entries below the options' base, in path byte order; fails only for a bad glob.
  [[nodiscard]] Result<TarnelListing> list(ListOptions options) const;
  std::optional<TarnelEntry> stat(const TarnelPath& path) const;
  bool exists(const TarnelPath& path) const;
  bool is_dir(const TarnelPath& path) const;

  // --- directories ---
  [[nodiscard]] Status create_dir(const TarnelPath& path, bool parents);
  [[nodiscard]] Status create_parent_dirs_for(const TarnelPath& path);
  // The missing parents of every path, all made or, on any failure, none.
  [[nodiscard]] Status create_parent_dirs_for_all(std::span<const TarnelPath> paths);
  // Whether create_parent_dirs_for would succeed; nothing changes.
  [[nodiscard]] Status check_parent_dirs_for(const TarnelPath& path) const;
  [[nodiscard]] Status ensure_parent_directory(const TarnelPath& path) const;
  void insert_directory_entry(TarnelPath path);
  [[nodiscard]] Status set_permissions(const TarnelPath& path, uint32_t mode);
  // Inserts or replaces an entry and marks its path dirty (the import paths use it).
  void put_entry(TocEntry entry);

  // --- variables (variables.h): read from their tree on first use, also through a const
  // handle; every change waits in memory for the next commit ---
  [[nodiscard]] Status ensure_variables_loaded() const { return variables_.ensure_loaded(*this); }
  [[nodiscard]] Result<std::optional<std::string>> get_variable(
      const model::VariableName& name) const {
    return variables_.get(*this, name);
  }
  [[nodiscard]] Status set_variable(const model::VariableName& name, std::string_view value) {
    return variables_.set(*this, name, value);
  }
  [[nodiscard]] Status set_secret_variable(const model::VariableName& name,
                                           const page_api::SecureString& value) {
    return variables_.set_secret(*this, name, value);
  }
  template <class F>
  [[nodiscard]] auto with_secret_variable(const model::VariableName& name, F&& op) const {
    return variables_.with_secret(*this, name, std::forward<F>(op));
  }
  [[nodiscard]] Result<std::optional<model::VariableSensitivity>> variable_sensitivity(
      const model::VariableName& name) const {
    return variables_.sensitivity(*this, name);
  }
  [[nodiscard]] Result<Variables::Listing> list_variables() const { return variables_.list(*this); }
  [[nodiscard]] Status delete_variable(const model::VariableName& name) {
    return variables_.remove(*this, name);
  }
  [[nodiscard]] Status move_variables(std::span<const Variables::Move> moves) {
    return variables_.move(*this, moves);
  }
  [[nodiscard]] Status set_variable_value(model::VariableName name, toc::VariableValue value) {
    return variables_.set_value(*this, std::move(name), std::move(value));
  }
  const Variables& variables() const noexcept { return variables_; }
  friend class SecureTreePages;

  // --- forms (forms.h): definitions by type and revision, and records at paths of their own
  // namespace; read from their tree on first use, also through a const handle; every change
  // waits in memory for the next commit ---
  [[nodiscard]] Status ensure_forms_loaded() const { return forms_.ensure_loaded(*this); }
  [[nodiscard]] Result<model::FormDefinition> define_form_with_description(
      std::string_view alias, std::string_view name, std::string_view description,
      std::vector<model::FormFieldDefinition> fields) {
    return forms_.define(*this, alias, name, description, std::move(fields));
  }
  [[nodiscard]] Result<model::FormDefinition> define_form_with_type_id_and_description(
      const model::FormTypeId& type_id, std::string_view alias, std::string_view name,
      std::string_view description, std::vector<model::FormFieldDefinition> fields) {
    return forms_.define_with_type_id(*this, type_id, alias, name, description, std::move(fields));
  }
  [[nodiscard]] Result<model::FormDefinition> revise_form_definition(
      const model::FormTypeId& type_id, std::string_view name, std::string_view description,
      std::vector<model::FormFieldDefinition> fields) {
    return forms_.revise(*this, type_id, name, description, std::move(fields));
  }
  [[nodiscard]] Result<model::FormDefinition> resolve_form_definition(std::string_view text) const {
    return forms_.resolve(*this, text);
  }
  [[nodiscard]] Result<std::optional<model::FormDefinition>> latest_form_definition_by_type(
      const model::FormTypeId& type_id) const {
    return forms_.latest_by_type(*this, type_id);
  }
  [[nodiscard]] Result<std::vector<model::FormDefinition>> latest_form_definitions() const {
    return forms_.latest_definitions(*this);
  }
  [[nodiscard]] Result<std::vector<model::FormDefinition>> list_form_definition_revisions(
      const model::FormTypeId& type_id) const {
    return forms_.revisions(*this, type_id);
  }
  [[nodiscard]] Status set_form_definition_value(std::string key,
                                                 model::FormDefinition definition) {
    return forms_.set_definition_value(*this, std::move(key), std::move(definition));
  }
  [[nodiscard]] Result<model::FormRecord> create_form_record(const TarnelPath& path,
                                                             std::string_view form,
                                                             std::string_view name) {
    return forms_.create_record(*this, path, form, name);
  }
  [[nodiscard]] Status set_form_field(const TarnelPath& path, std::string_view field_id,
                                      model::FormValue value) {
    return forms_.set_field(*this, path, field_id, std::move(value));
  }
  [[nodiscard]] Status set_form_field_secret(const TarnelPath& path, std::string_view field_id,
                                             const page_api::SecureString& value) {
    return forms_.set_field_secret(*this, path, field_id, value);
  }
  [[nodiscard]] Result<std::optional<model::FormFieldValue>> get_form_field(
      const TarnelPath& path, std::string_view field_id) const {
    return forms_.get_field(*this, path, field_id);
  }
  [[nodiscard]] Result<std::optional<model::FormRecord>> get_form_record(
      const TarnelPath& path) const {
    return forms_.get_record(*this, path);
  }
  [[nodiscard]] Result<std::vector<model::FormRecord>> list_form_records() const {
    return forms_.list_records(*this);
  }
  [[nodiscard]] Status delete_form_record(const TarnelPath& path) {
    return forms_.delete_record(*this, path);
  }
  [[nodiscard]] Status move_form_records(std::span<const Forms::Move> moves) {
    return forms_.move_records(*this, moves);
  }
  [[nodiscard]] Status set_form_record_value(TarnelPath path, model::FormRecord record) {
    return forms_.set_record_value(*this, std::move(path), std::move(record));
  }
  [[nodiscard]] Result<Forms::State> clone_all_form_state() const {
    return forms_.clone_all(*this);
  }
  const Forms& forms() const noexcept { return forms_; }

  // --- reading file content (region: files-read) ---
  // The chunk's slice of its frame, after every segment and the frame checksum were checked
  // against the chunk; file_size is the size of the entry that owns the chunk.
  [[nodiscard]] Result<page_api::ZeroizingBuffer> read_file_chunk_compression_frame(
      uint64_t file_size, const toc::FileChunk& chunk) const;
  // The chunk's bytes where the decoded-frame cache holds its frame, checked as a read from the
  // cache is; nullopt when it does not. The view lasts until the cache next changes.
  [[nodiscard]] Result<std::optional<std::span<const uint8_t>>> cached_file_chunk(
      uint64_t file_size, const toc::FileChunk& chunk) const;
  // The same bytes appended to out; on failure out keeps its length.
  [[nodiscard]] Status append_file_chunk(uint64_t file_size, const toc::FileChunk& chunk,
                                         page_api::ZeroizingBuffer& out) const;
  // The whole content of the live file at path, gaps between chunks read as zeros.
  [[nodiscard]] Result<page_api::ZeroizingBuffer> get_file(const TarnelPath& path) const;
  // Offers a decoded frame to the frame cache, which keeps it only under the read-mostly and
  // extract-many profiles; the first copies the bytes, the second takes them over.
  void cache_decoded_compression_frame(const toc::FileChunk& chunk,
                                       std::vector<file_format::CompressionFrameSlice> slices,
                                       std::span<const uint8_t> bytes) const {
    frame_cache_.offer(chunk, std::move(slices), bytes, workload_profile_);
  }
  void cache_decoded_compression_frame_owned(const toc::FileChunk& chunk,
                                             std::vector<file_format::CompressionFrameSlice> slices,
                                             page_api::ZeroizingBuffer bytes) const {
    frame_cache_.offer_owned(chunk, std::move(slices), std::move(bytes), workload_profile_);
  }
  const DecodedFrameCache::Frames& decoded_frame_cache() const noexcept {
    return frame_cache_.frames();
  }
  uint64_t decoded_frame_cache_bytes() const noexcept { return frame_cache_.bytes(); }
  // Drops the cached frames whose id is above sequence: ids a rolled-back commit took and the
  // next one hands out again.
  void drop_decoded_frames_after(uint64_t sequence) const noexcept {
    frame_cache_.drop_after(sequence);
  }
  // --- end of region: files-read ---

  // --- adding files (region: files-write) ---
  // Packs every pending small file into shared frames; nothing pending changes nothing.
  [[nodiscard]] Status flush_pending_small_files();
  // Bytes and number of the pending small files being compressed in the background.
  uint64_t background_flush_bytes() const noexcept;
  uint64_t background_flush_files() const noexcept;
  // Drops pending content that nothing needs any more: on the background workers where there
  // are some, so that wiping the files' bytes does not hold up this thread.
  void release_in_background(PendingContent pending) noexcept;
  // The same for anything that shares with the handle no more than reference-counted,
  // immutable parts (leaves, file bytes).
  void release_in_background(std::shared_ptr<void> held) noexcept;
  // Packs the pending small files, also in the background (small_files.h).
  friend class SmallFilePacker;
  // Adds or replaces the file at path: content of at most 1 MiB waits in the handle for a
  // shared frame, larger content is framed in 2 MiB pieces and staged at once. Nothing is
  // durable before the next commit; a refusal changes nothing.
  [[nodiscard]] Status add_file_with_permissions(const TarnelPath& path,
                                                 std::span<const uint8_t> data,
                                                 uint32_t permissions, bool replace);
  // add_file_with_permissions taking the bytes over: content that waits as a pending small file
  // is kept as it is instead of copied. A refusal leaves data with the caller.
  [[nodiscard]] Status add_owned_file_with_permissions(const TarnelPath& path,
                                                       page_api::ZeroizingBuffer&& data,
                                                       uint32_t permissions, bool replace);
  // With replace false the path must have no live entry, with replace true it must have one.
  [[nodiscard]] Status validate_replace_intent(const TarnelPath& path, bool replace) const;
  using ByteSource = engine::ByteSource;
  // Adds files and writes their content (add_file.h); takes back pages (staged_pages.h).
  friend class FileAdder;
  friend class StagedPages;
  // For the file page writer: fresh frame and object ids, and the import times it measures.
  uint64_t next_page_sequence() noexcept { return commit_.next_page_sequence(); }
  void add_compression_nanos(u128 n) noexcept { import_stats_.compression_nanos += n; }
  void add_page_write_nanos(u128 n) noexcept { import_stats_.page_write_nanos += n; }
  size_t pending_small_file_count() const noexcept { return pending_.small_files.size(); }
  uint64_t pending_small_file_bytes() const noexcept { return pending_.small_file_bytes; }
  bool small_files_need_repack() const noexcept { return pending_.small_files_need_repack; }
  // --- end of region: files-write ---

  // --- symlinks, removing and renaming ---
  // Adds a symlink whose target is held in memory until the next commit writes its record.
  [[nodiscard]] Status add_symlink(const TarnelPath& link, const TarnelPath& target, bool replace);
  [[nodiscard]] Result<TarnelPath> get_symlink_target(const TarnelPath& link) const;
  [[nodiscard]] Result<TarnelPath> symlink_target_for_entry(const TocEntry& entry) const;
  // Deletes one file or symlink.
  [[nodiscard]] Status delete_entry(const TarnelPath& path);
  [[nodiscard]] Status remove_dir(const TarnelPath& path);
  [[nodiscard]] Status remove_dir_recursive(const TarnelPath& path);
  [[nodiscard]] Status remove_toc_entry(const TarnelPath& path);
  // Moves a file, a symlink or a whole directory tree.
  [[nodiscard]] Status rename(const TarnelPath& from, const TarnelPath& to);
  [[nodiscard]] Status rename_toc_entry(const TarnelPath& from, const TarnelPath& to);

  // --- freeing entry slots and shared frames (region: files-free) ---
  // Releases the records of a removed or replaced entry: queues its pages for redaction.
  [[nodiscard]] Status free_entry_slots(TocEntry entry);
  // Releases the records of entries removed together (free_slots.h).
  friend class EntryRelease;
  // --- end of region: files-free ---

  // --- extraction to the host file system (region: extraction) ---
  // ExtractOptions is defined in extraction_options.h (namespace tarnel::engine); the
  // elaborated name declares it there without pulling host headers into every user of this
  // class. Every host name is made below a directory descriptor without following links.
  // Writes every live entry below destination: straight into an existing directory, or through
  // a staging directory beside a new one that becomes the destination only when all went well.
  [[nodiscard]] Status extract_to_directory(const std::string& destination,
                                            const struct ExtractOptions& options) const;
  // The pass itself and the writing of each file (extraction.h) read the handle's state.
  friend class Extraction;
  // --- end of region: extraction ---

  // --- streaming, ranges and single-file extraction (region: streaming) ---
  // Defined in streaming.h: one piece of one file, what a visitor sees of it, and the visitor.
  struct ContentStreamItem;
  struct ContentStreamView;
  class ContentStreamVisitor;
  // Hands every live file's content to visitor piece by piece, file by file in path order or
  // all pieces in storage order; ranges no chunk covers come as zero pieces. The visitor must
  // not change the tarnel.
  [[nodiscard]] Status stream_content(bool storage_order,
                                      const ContentStreamVisitor& visitor) const;
  // The bytes [offset, offset + length) of the live file at path, cut at its size.
  [[nodiscard]] Result<page_api::ZeroizingBuffer> read_file_range(const TarnelPath& path,
                                                                  uint64_t offset,
                                                                  uint64_t length) const;
  // Writes the whole content of the live file at path into the open host file fd.
  [[nodiscard]] Status extract_file_to_writer(const TarnelPath& path, int fd) const;
  // Writes the file to a host path through a temporary file beside it: without overwrite
  // nothing may be there, with overwrite something must be and keeps its mode.
  [[nodiscard]] Status extract_file_to(const TarnelPath& path, const std::string& destination,
                                       bool overwrite) const;
  // The mode bits of the live entry at path, whatever its kind.
  std::optional<uint32_t> permissions(const TarnelPath& path) const;
  // --- end of region: streaming ---

 protected:
  TarnelCore(StorageBackend storage, page_api::SecureVec content_key, TarnelId id,
             const TarnelOptions& options);
  [[nodiscard]] Result<TarnelCore> try_clone_core() const;
  // A copy that can read file content and nothing else: no namespace, trees, pending items,
  // slots or signing key, which only listings and writers use. The extraction workers read
  // through such copies, so that making one does not copy every entry.
  [[nodiscard]] Result<TarnelCore> try_clone_reader() const;
  // The same without the cached pages (nothing is cached in it either), for a reader of pages
  // that are all in storage: only while no page is staged or zeroed in the cache.
  [[nodiscard]] Result<TarnelCore> try_clone_page_reader() const;
  [[nodiscard]] Result<TarnelCore> clone_reader_with(storage::PageCache cache) const;
  // One entry's move made ready by reserve_move: what the move needs is allocated then, so
  // that move_entry cannot fail part-way, and undo_move takes the reservation back.
  struct EntryMove {
    TarnelPath from;
    TarnelPath to;
    bool placed = false;  // a placeholder entry was made at to
    // A stored link's target, held pending under to once moved (its record is released).
    std::map<TarnelPath, TarnelPath>::node_type stored_target;
  };
  // Marks both paths dirty and makes to's entry exist (a tombstone placeholder where nothing
  // is there); on std::bad_alloc what it made is undone.
  void reserve_move(EntryMove& move, std::optional<TarnelPath> stored_target);
  void undo_move(EntryMove& move) noexcept;
  // Moves the live entry at from to to with its pending data; a stored symlink's released
  // record is replaced by its target, held pending under the new path.
  void move_entry(EntryMove& move) noexcept;
  // Marks path dirty and makes sure an entry is there for a change to assign, a tombstone
  // placeholder where none is; true when it made one. The allocations of a change that must
  // not fail part-way.
  bool reserve_entry(const TarnelPath& path);
  // Makes the missing directories of chain, parents before children, all or none.
  void make_directory_chain(std::vector<TarnelPath>& chain);
  // Removes the live entries at paths and releases their records, together; a failure
  // changes nothing.
  [[nodiscard]] Status remove_entries(std::span<const TarnelPath> paths);
  struct TakenEntry;
  TakenEntry take_entry(const TarnelPath& path) noexcept;
  void put_back(TakenEntry&& taken) noexcept;

  // A page's slot size and, for pages without file data, its body encoded once for sealing.
  struct SizedPage {
    uint64_t size = 0;
    std::optional<file_format::EncodedPageBody> body;
  };
  // Reads nothing of the handle, so that workers may size pages for it.
  [[nodiscard]] static Result<SizedPage> size_page(std::span<const PageObject> objects);
  [[nodiscard]] Result<std::shared_ptr<const DecodedPage>> read_page_through_cache(
      uint64_t offset, bool streamed) const;
  void stage_sized_page(uint64_t offset, uint64_t write_sequence, std::vector<PageObject> objects,
                        SizedPage sized, bool discard_after_flush);

  // Runs op(content key bytes) inside the thread's secure read access; op returns a Status.
  // Memory running out inside it is SecurityLimitExceeded "not enough memory", as any failure
  // of op is: the callers undo what op did either way.
  template <class F>
  [[nodiscard]] Status with_content_key(F&& op) const {
    try {
      auto r = content_key_.with_bytes([&](std::span<const uint8_t> key) { return op(key); });
      if (!r) return std::unexpected(Error(r.error()));
      return std::move(*r);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::out_of_memory());
    }
  }

  mutable StorageBackend storage_;
  page_api::SecureVec content_key_;
  // The page key of the variable and form trees, derived on first use (secure_tree_pages.h).
  mutable std::optional<page_api::SecureVec> tree_page_key_;
  mutable storage::PageCache page_cache_;
  CommitState commit_;
  TarnelId tarnel_id_;
  std::optional<OwnerSigningKeyPair> owner_signing_key_;
  std::vector<KeySlot> key_slots_;
  NamespaceState ns_;
  Forms forms_;
  Variables variables_;
  SpaceAccounting space_;
  PendingContent pending_;
  // Where the bytes of small files added under bulk import are copied to.
  PendingBlocks pending_blocks_;
  std::unique_ptr<BackgroundFlushes, BackgroundFlushesDeleter> background_;
  // While a commit runs: where mark_toc_dirty notes each path it newly marks, so that a failed
  // commit unmarks those alone rather than keeping a copy of every dirty path.
  std::vector<TarnelPath>* dirty_toc_journal_ = nullptr;
  mutable DecodedFrameCache frame_cache_;
  // Set only on the read-only copies that extraction workers use: the pages they decode.
  std::shared_ptr<storage::SharedPageSet> shared_pages_;
  // Set only on the copies of a parallel extraction pass: the threads the pass may still start.
  std::shared_ptr<ExtractionThreads> extraction_threads_;
  storage::WorkerPolicy worker_policy_;
  storage::WorkloadProfile workload_profile_ = storage::WorkloadProfile::Interactive;
  mutable ImportStats import_stats_;
  bool key_directory_dirty_ = false;
  bool contact_opened_ = false;
  // Set for a file opened without the write lock: it may be read but never committed.
  bool storage_read_only_ = false;
  std::optional<std::string> failed_write_;
  DurableHeader durable_header_;
};

class ReadOnlyTarnel;
class CommitRollback;
class FirstPasswordSlot;
struct FirstPasswordSlotDeleter {
  void operator()(FirstPasswordSlot* slot) const noexcept;
};
using FirstPasswordSlotPtr = std::unique_ptr<FirstPasswordSlot, FirstPasswordSlotDeleter>;
// The slot once derived; null when the derivation failed.
const KeySlot* first_slot_made(FirstPasswordSlot& slot);
struct StagedCreation;
// Of the commit (commit.h).
enum class CommitPhase : uint8_t;

// A tarnel handle that may commit.
class Tarnel : public TarnelCore {
 public:
  // An empty tarnel in memory. Takes the key over.
  static Tarnel create_with_secret_key_and_options(page_api::SecureVec content_key, TarnelId id,
                                                   const TarnelOptions& options);
  // An empty tarnel in memory with a new id and a new owner signing key. There is no error
  // result: a failing random source or secure heap aborts.
  static Tarnel create_with_options(std::span<const uint8_t> content_key,
                                    const TarnelOptions& options);
  // The same with those failures as errors, for callers that must report them.
  [[nodiscard]] static Result<Tarnel> try_create_with_options(std::span<const uint8_t> content_key,
                                                              const TarnelOptions& options);
  // Opens a container image; commits from the handle are signed by a key of its own.
  [[nodiscard]] static Result<Tarnel> open_bytes_with_key_options(
      std::vector<uint8_t> bytes, std::span<const uint8_t> content_key,
      const TarnelOptions& options);
  // Opens a file read-only and without the lock: for reading, never for committing.
  [[nodiscard]] static Result<Tarnel> open_path_with_secret_key_options(
      const std::string& path, page_api::SecureVec content_key, const TarnelOptions& options);
  // Opens a file for writing under the tarnel lock, held while any clone lives.
  [[nodiscard]] static Result<Tarnel> open_path_with_secret_key_options_for_write(
      const std::string& path, page_api::SecureVec content_key, const TarnelOptions& options);
  // Creates a new file holding only the header, under the lock, and opens it.
  [[nodiscard]] static Result<Tarnel> create_path_with_secret_key_and_options(
      const std::string& path, page_api::SecureVec content_key, TarnelId id,
      const TarnelOptions& options);
  // The same for a caller that holds the lock on the path already.
  [[nodiscard]] static Result<Tarnel> create_path_with_secret_key_and_options_unlocked(
      const std::string& path, page_api::SecureVec content_key, TarnelId id,
      const TarnelOptions& options);
  // As create_path_with_secret_key_and_options (take_lock) or its unlocked form, with the file
  // left under its temporary name until publish_created_file: a creation that fails or is
  // killed before then leaves nothing at the path.
  [[nodiscard]] static Result<Tarnel> create_path_unpublished(const std::string& path,
                                                              page_api::SecureVec content_key,
                                                              TarnelId id,
                                                              const TarnelOptions& options,
                                                              bool take_lock);
  // Links the file of create_path_unpublished into place, refusing anything at its path, and
  // a staged creation that has not committed yet.
  [[nodiscard]] Status publish_created_file();
  // Reads the header, the signed commit chain, the key directory and the contents tree.
  [[nodiscard]] static Result<Tarnel> open_storage_with_secret_key(StorageBackend storage,
                                                                   page_api::SecureVec content_key,
                                                                   const TarnelOptions& options);

  // A handle for a worker thread: shares the file and the lock, copies everything else.
  // Refused for a staged creation before its first commit.
  [[nodiscard]] Result<Tarnel> try_clone() const;
  ReadOnlyTarnel into_read_only() &&;

  void install_owner_signing_key(OwnerSigningKeyPair key) { owner_signing_key_ = std::move(key); }
  void set_contact_opened() noexcept { contact_opened_ = true; }
  // Puts a new set of key slots in force; the next commit writes both key-directory mirrors.
  void replace_key_slots(std::vector<KeySlot> slots, uint64_t generation) {
    key_slots_ = std::move(slots);
    commit_.key_directory_generation = generation;
    key_directory_dirty_ = true;
  }

  // Makes every staged change durable; on failure the handle is as it was before the call.
  [[nodiscard]] Status commit();
  // Refuses a handle that may not write its container: contact-opened, opened read-only, or
  // marked by an unresolved failed write. Commit and compaction check it first.
  [[nodiscard]] Status check_may_write_container() const;
  // The stored bytes of the last commit (staged work is not included).
  [[nodiscard]] Result<std::vector<uint8_t>> try_to_bytes() const;
  // The length of the stored image, and the image read into a buffer of that length: a
  // caller that owns its buffer gets the bytes without a copy in between.
  [[nodiscard]] Result<uint64_t> stored_length() const;
  [[nodiscard]] Status read_stored_image(std::span<uint8_t> out) const;
  // The stored image written to a new file at path (0600), piece by piece, appearing there
  // whole or not at all and never replacing anything (AlreadyExists).
  [[nodiscard]] Status write_stored_image_to_new_file(const std::string& path) const;

  // --- keys: unlocking, opening for write, creating, key slots, inspection (region: keys) ---
  // Unlocking: the content key from the first slot that opens, best key directory first.
  // The path variants open the file read-only and without the lock.
  [[nodiscard]] static Result<OpenedContentKey> open_path_with_password(
      const std::string& path, const page_api::SecureString& password);
  [[nodiscard]] static Result<OpenedContentKey> open_bytes_with_password(
      std::span<const uint8_t> image, const page_api::SecureString& password);
  [[nodiscard]] static Result<OpenedContentKey> open_path_with_contact(
      const std::string& path, const keys::ContactKeyPair& pair);
  [[nodiscard]] static Result<OpenedContentKey> open_bytes_with_contact(
      std::span<const uint8_t> image, const keys::ContactKeyPair& pair);
  // A saved key-directory block, as it lies inside its page.
  [[nodiscard]] static Result<OpenedContentKey> open_key_directory_backup_with_password(
      std::span<const uint8_t> backup, const page_api::SecureString& password);
  [[nodiscard]] static Result<OpenedContentKey> open_key_directory_backup_with_contact(
      std::span<const uint8_t> backup, const keys::ContactKeyPair& pair);

  // Opening: without the lock (never committable), from an image, or under the lock.
  [[nodiscard]] static Result<ReadOnlyTarnel> open(const std::string& path, TarnelOpen how);
  [[nodiscard]] static Result<Tarnel> open_file_opened(const std::string& path, TarnelOpen how);
  [[nodiscard]] static Result<Tarnel> open_with_password(std::vector<uint8_t> image,
                                                         const page_api::SecureString& password);
  [[nodiscard]] static Result<Tarnel> open_with_contact(std::vector<uint8_t> image,
                                                        const keys::ContactKeyPair& pair);
  [[nodiscard]] static Result<Tarnel> open_file_opened_for_write(const std::string& path,
                                                                 TarnelOpen how);
  [[nodiscard]] static Result<Tarnel> open_for_write(const std::string& path, TarnelOpen how,
                                                     const OwnerSigningKeyPair& signing_key);
  // The vault's opener: the caller holds the vault lock on the path; the owner key is the one
  // loader finds under "default" in the opened tarnel, or a fresh one (not stored) when it
  // reports NotFound.
  [[nodiscard]] static Result<Tarnel> open_for_write_with_signing_key_assuming_locked(
      const std::string& path, TarnelOpen how, const OwnerSigningKeyLoader& loader);
  // Whether another handle (of this or another process) committed to the storage since this
  // one last read or wrote its header. Only meaningful under the lock that keeps writers out.
  [[nodiscard]] Result<bool> committed_elsewhere() const;
  // This handle's storage opened afresh at its last durable commit with the content key it
  // holds (no key derivation runs), the owner signing key copied and the contact flag kept:
  // nothing staged is carried over. Refused for a staged creation before its first commit.
  [[nodiscard]] Result<Tarnel> reopen() const;
  // Drops every change staged since the last commit, and a failed write's refusal with it,
  // by reopening; on failure the handle is as it was.
  [[nodiscard]] Status discard_staged_changes();
  // The header's id; no key is needed.
  [[nodiscard]] static Result<TarnelId> read_tarnel_id(const std::string& path);
  // A copy of the content key in new secure memory, for a caller that caches it.
  [[nodiscard]] Result<page_api::SecureVec> try_clone_content_key() const;

  // Creating: a new tarnel with its first slot, a copy of the owner key and one commit.
  [[nodiscard]] static Result<Tarnel> create_file(const std::string& path,
                                                  TarnelProtection protection,
                                                  const OwnerSigningKeyPair& signing_key);
  [[nodiscard]] static Result<Tarnel> create_file_assuming_locked(
      const std::string& path, TarnelProtection protection, const OwnerSigningKeyPair& signing_key);
  [[nodiscard]] static Result<Tarnel> create_in_memory(TarnelProtection protection,
                                                       const OwnerSigningKeyPair& signing_key);
  // As create_file_assuming_locked, with the file left under its temporary name after the
  // first commit: further commits go there, and only publish_created_file puts it in place.
  // Dropped unpublished, it leaves nothing behind.
  [[nodiscard]] static Result<Tarnel> create_file_unpublished_assuming_locked(
      const std::string& path, TarnelProtection protection, const OwnerSigningKeyPair& signing_key);
  // As create_file, with nothing committed and nothing at the path yet: the caller's first
  // commit is the tarnel's first, with whatever it staged, and publish_created_file then puts
  // the file in place. A password slot's derivation runs meanwhile on a thread of its own and
  // is waited for by that commit (and by any key-slot operation before it). Dropped before it
  // is published, it leaves nothing behind.
  [[nodiscard]] static Result<Tarnel> create_file_staged(const std::string& path,
                                                         TarnelProtection protection,
                                                         const OwnerSigningKeyPair& signing_key);

  // Key slots: additions wait for the next commit; a removal is made durable at once.
  [[nodiscard]] Result<uint64_t> add_password(const page_api::SecureString& password);
  [[nodiscard]] Result<uint64_t> add_contact(const keys::ContactPublicKey& public_key);
  [[nodiscard]] Result<uint64_t> add_contact_named(std::string access_name,
                                                   const keys::ContactPublicKey& public_key);
  std::vector<KeySlotInfo> list_key_slots() const;
  [[nodiscard]] Status delete_key(uint64_t slot_id);
  // compact(), with memory running out as one of its failures.
  [[nodiscard]] Status compact_or_fail();
  [[nodiscard]] Result<uint64_t> replace_password(const page_api::SecureString& old_password,
                                                  const page_api::SecureString& new_password);

  // Inspection.
  [[nodiscard]] static Result<TarnelFileInspection> inspect_file(const std::string& path);
  [[nodiscard]] Result<OwnerInspection> owner_inspection() const;

  // Compaction: the whole current content, uncommitted changes included, written with the same
  // id, key and slots into a fresh container in one commit, which replaces the old one (a file
  // by rename, under the lock the handle holds). On failure the old container is untouched.
  [[nodiscard]] Status compact();
  // Defined in compaction.h: lets tests put a failing store under the fresh container.
  class CompactionStoreWrapper;
  // The same with the fresh container's store passed through wrap first (null: as compact).
  [[nodiscard]] Status compact_with_store_wrapper(const CompactionStoreWrapper* wrap);
  // --- end of region: keys ---

 private:
  friend class CommitRollback;
  friend class CommitWriter;
  // open_storage_with_secret_key, for a handle that is read-only from the start.
  [[nodiscard]] static Result<Tarnel> open_storage(StorageBackend storage,
                                                   page_api::SecureVec content_key,
                                                   const TarnelOptions& options, bool read_only);
  explicit Tarnel(TarnelCore core) : TarnelCore(std::move(core)) {}
  Tarnel(StorageBackend storage, page_api::SecureVec content_key, TarnelId id,
         const TarnelOptions& options)
      : TarnelCore(std::move(storage), std::move(content_key), id, options) {}

  [[nodiscard]] Status commit_inner(CommitRollback& rollback, CommitPhase& phase);
  // Puts the first slot of a staged creation in place once its derivation is done.
  [[nodiscard]] Status settle_first_slot();
  // Zeroes the parts below stored_len of the slots a failed commit wrote pages into, and
  // syncs; false when that failed.
  [[nodiscard]] bool wipe_abandoned_slots(std::span<const storage::FreeSlot> slots,
                                          uint64_t stored_len);
  // The file as it stands holds the last commit whole: what the handle writes past its end from
  // here and never commits is cut off when the file is closed. Only for a writer holding the
  // lock, and only while no failure left the file's content in doubt.
  void note_committed_end();
  // Marks the handle after a failed write: nothing is cut off any more, since the kernel may
  // have kept or dropped any of it.
  void note_failed_write(std::string message);

  // --- private members of the keys modules (region: keys-private) ---
  friend class TarnelInspector;
  // Copies a handle's content into a fresh container (compaction.h).
  friend class CompactionCopy;
  friend struct StagedCreation;
  // A staged creation's password slot while it is derived; and whether such a creation has
  // yet to commit, before which it may not be published.
  FirstPasswordSlotPtr first_slot_;
  bool creation_uncommitted_ = false;
  // --- end of region: keys-private ---
};

// A handle that reads and may change its namespace in memory but never commits.
class ReadOnlyTarnel : public TarnelCore {
 public:
  [[nodiscard]] Result<ReadOnlyTarnel> try_clone() const;

 private:
  friend class Tarnel;
  explicit ReadOnlyTarnel(TarnelCore core) : TarnelCore(std::move(core)) {}
};

}  // namespace tarnel::engine
