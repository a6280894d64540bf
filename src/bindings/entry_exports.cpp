// The tarnel entry exports: adding files and symlinks, directories, removal and renaming,
// permission bits, single-path questions, reading, streaming, listing and extraction.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/streaming.h"

namespace {

using tarnel::Error;
using tarnel::Status;
using tarnel::bindings::bool_result;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::bindings::path_argument;
using tarnel::bindings::set_error;
using tarnel::bindings::tarnel_path;
using tarnel::bindings::text_argument;
using tarnel::bindings::two_paths;
using tarnel::engine::ContentStreamView;
using tarnel::engine::ExtractOptions;
using tarnel::model::ListOptions;
using tarnel::model::TarnelPath;

constexpr const char* kInvalidPath = "invalid path";
// tarnel_permissions returns this in place of a mode for a null handle, a bad path and an absent
// path alike, so it must stay a value that no real mode takes.
constexpr uint32_t kNoPermissions = 0xFFFF'FFFF;

// Shared body of the two add exports. Both pointer arguments are checked before the path is
// parsed, and one text covers them both, so a bad data pointer is reported even when the path
// would also be refused. The archive is touched only after all of them have passed.
bool add_file(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
              const uint8_t* data_ptr, size_t data_len, uint32_t permissions, bool replace) {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  constexpr const char* kInvalidInput = "invalid path or data pointer";
  auto text = text_argument(path_ptr, path_len);
  auto data = tarnel::bindings::byte_argument(data_ptr, data_len);
  if (!text || !data) {
    set_error(kInvalidInput);
    return false;
  }
  auto path = tarnel_path(*text);
  // No error is stored here: the host sees a reason only because tarnel_path is relied on to have
  // stored one.
  if (!path) return false;
  return bool_result(tarnel->value.add_file_with_permissions(*path, *data, permissions, replace));
}

// A mutation of one path.
template <class F>
bool path_mutation(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len, F&& op) {
  // The handle comes first because op receives a reference into it. op also runs before this
  // function returns, which is what lets the callers' lambdas capture their parameters by
  // reference.
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return false;
  return bool_result(op(tarnel->value, *path));
}

// A TarnelEntryList is written straight from the namespace in protobuf's wire form, as
// protobuf_buffer would write it (fields ascending, defaults omitted): the listing is walked
// once to size the message and once to write it, so that no entry is copied into a message
// of its own first (a listing of a million entries would hold every path twice more).
constexpr uint8_t kEntriesTag = 0x0A;      // TarnelEntryList.entries, length-delimited
// A tag is the field number shifted left by 3, plus the wire type: 0x0A is field 1 with type 2
// (length-delimited), 0x10 is field 2 with type 0 (varint). All of them are below 0x80 and so take
// one byte, which is the "1 +" in the length sums below. Both 0x0A tags are field 1, one of the
// list and one of the entry.
constexpr uint8_t kPathTag = 0x0A;         // TarnelEntry.path, length-delimited
constexpr uint8_t kKindTag = 0x10;         // TarnelEntry.kind, varint
constexpr uint8_t kSizeTag = 0x18;         // TarnelEntry.size, varint
constexpr uint8_t kPermissionsTag = 0x20;  // TarnelEntry.permissions, varint

// Counts the 7-bit groups of v, with at least one so that 0 still takes a byte. For 300 the loop
// shifts once, leaving 2, and the result is 2. It must agree with put_varint for every value,
// since the block is sized from this count.
uint64_t varint_len(uint64_t v) noexcept {
  uint64_t n = 1;
  for (; v >= 0x80; v >>= 7)
    ++n;
  return n;
}

// Writes the low 7 bits first and sets the top bit on every byte but the last. 300 becomes 0xAC
// 0x02. The caller must have room for varint_len(v) bytes, as nothing is checked here; the
// returned pointer is the next free byte.
uint8_t* put_varint(uint8_t* out, uint64_t v) noexcept {
  for (; v >= 0x80; v >>= 7)
    *out++ = static_cast<uint8_t>(v | 0x80);
  *out++ = static_cast<uint8_t>(v);
  return out;
}

// The kind travels one up (entry_proto), so it is never the omitted default.
uint64_t wire_kind(const tarnel::toc::TarnelEntry& e) noexcept {
  return uint64_t{e.kind} + 1;
}

// Length of one entry without its own tag and length prefix. A 7-byte path, kind 0, size 300 and
// permissions 0644 (420) give 2 for the kind, 1 + 1 + 7 for the path, 1 + 2 for the size and 1 + 2
// for the permissions: 17 in all. The conditions must match those in put_entry, or the prefix
// would not fit the body that follows it.
uint64_t entry_body_len(const tarnel::toc::TarnelEntry& e) noexcept {
  const uint64_t path = e.path.view().size();
  // The kind is counted without a test because wire_kind is at least 1; put_entry writes it
  // without a test for the same reason.
  uint64_t n = 1 + varint_len(wire_kind(e));
  if (path != 0) n += 1 + varint_len(path) + path;
  if (e.size != 0) n += 1 + varint_len(e.size);
  if (e.permissions != 0) n += 1 + varint_len(e.permissions);
  return n;
}

// Writes one entry as an element of the list: tag, body length, body. It advances out by exactly 1
// + varint_len(body) + body bytes, the sum list_buffer reserves, and checks no bounds itself. A
// field added here needs the same term in entry_body_len.
uint8_t* put_entry(uint8_t* out, const tarnel::toc::TarnelEntry& e) noexcept {
  const std::string_view path = e.path.view();
  *out++ = kEntriesTag;
  // The length stands in front of the body, so it has to be computed before any field is written.
  out = put_varint(out, entry_body_len(e));
  // An empty path is omitted altogether, tag included, as the default value of its field.
  if (!path.empty()) {
    *out++ = kPathTag;
    out = put_varint(out, path.size());
    std::memcpy(out, path.data(), path.size());
    out += path.size();
  }
  *out++ = kKindTag;
  out = put_varint(out, wire_kind(e));
  if (e.size != 0) {
    *out++ = kSizeTag;
    out = put_varint(out, e.size);
  }
  if (e.permissions != 0) {
    *out++ = kPermissionsTag;
    out = put_varint(out, e.permissions);
  }
  return out;
}

// Builds the enveloped listing in two walks over the same options: the first only adds up lengths,
// the second writes into a block of exactly that size. Every step that can return an error comes
// before the allocation, so no failure path has a block to release.
TarnelBuffer list_buffer(const TarnelHandle* tarnel, ListOptions options) {
  // The options are passed as a copy here because the second walk needs them again; only that one
  // may move them.
  auto sizing = tarnel->value.list(options);
  if (!sizing) return failed_buffer(sizing.error());
  uint64_t payload = 0;
  while (auto entry = sizing->next()) {
    const uint64_t body = entry_body_len(*entry);
    // Each entry costs its tag byte, its length prefix and its body. The 17-byte body of the
    // example above adds 1 + 1 + 17 = 19 bytes.
    payload += 1 + varint_len(body) + body;
    // Testing after each entry ends the walk as soon as the limit is passed and keeps the running
    // sum far from overflow. The limit also lies below what the envelope's 32-bit length field can
    // hold.
    if (payload > tarnel::bindings::kMaxMessageSize) {
      return failed_buffer(Error::security_limit(std::string(tarnel::bindings::kMessageTooLong)));
    }
  }
  auto header = tarnel::bindings::envelope_header(payload);
  if (!header) return failed_buffer(header.error());
  auto listing = tarnel->value.list(std::move(options));
  if (!listing) return failed_buffer(listing.error());
  // The block holds header and payload together, so even an empty listing yields a 12-byte buffer
  // with a valid pointer.
  TarnelBuffer out =
      tarnel::bindings::allocate_buffer(tarnel::bindings::kEnvelopeHeaderLen + payload);
  std::memcpy(out.ptr, header->data(), header->size());
  uint8_t* at = out.ptr + tarnel::bindings::kEnvelopeHeaderLen;
  uint64_t left = payload;
  // The handle is not changed between the walks, so they yield the same entries; the count
  // only keeps a write inside the block whatever happens.
  while (auto entry = listing->next()) {
    const uint64_t body = entry_body_len(*entry);
    // The whole encoded entry is compared with the room left before anything is written, so an
    // entry is either written completely or not at all, and the subtraction below cannot wrap.
    if (1 + varint_len(body) + body > left) break;
    left -= 1 + varint_len(body) + body;
    at = put_entry(at, *entry);
  }
  // allocate_buffer returns uninitialised memory. Any tail the second walk did not fill is zeroed
  // so that old heap contents never reach the host.
  if (left != 0) std::memset(at, 0, static_cast<size_t>(left));
  // Cleared last, once nothing can fail any more, so a buffer with a valid pointer goes with an
  // empty last error.
  tarnel::bindings::clear_error();
  return out;
}

// The frame id of the stored chunk that starts the piece; 0 for gaps and pending content.
uint64_t piece_frame_id(const tarnel::engine::Tarnel& tarnel, const ContentStreamView& view) {
  // A gap has no stored bytes behind it, so the entry lookup is skipped.
  if (view.zero_gap) return 0;
  const auto& entries = tarnel.entries();
  const auto found = entries.find(view.path);
  if (found == entries.end()) return 0;
  const auto& chunks = found->second.chunks;
  // Offset and length must both match: a piece that covers only part of a chunk, or begins inside
  // one, gets 0. The search is linear in the file's chunks and is repeated for each streamed
  // piece.
  const auto chunk = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) {
    return c.file_offset == view.offset && c.length == view.length;
  });
  return chunk == chunks.end() ? 0 : chunk->frame_id;
}

}  // namespace

extern "C" {

// The exports are noexcept because a C caller cannot handle a C++ exception: one that escapes,
// such as a failed allocation, ends the process through std::terminate.
TARNEL_API bool tarnel_add_file(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
                                const uint8_t* data_ptr, size_t data_len, bool replace) noexcept {
  // Differs from tarnel_add_file_with_permissions only in supplying the default mode, so both keep
  // the same checks and error texts.
  return add_file(tarnel, path_ptr, path_len, data_ptr, data_len, tarnel::toc::kDefaultFileMode,
                  replace);
}

TARNEL_API bool tarnel_add_file_with_permissions(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                                 size_t path_len, const uint8_t* data_ptr,
                                                 size_t data_len, uint32_t permissions,
                                                 bool replace) noexcept {
  return add_file(tarnel, path_ptr, path_len, data_ptr, data_len, permissions, replace);
}

TARNEL_API bool tarnel_add_symlink(TarnelHandle* tarnel, const uint8_t* link_ptr, size_t link_len,
                                   const uint8_t* target_ptr, size_t target_len,
                                   bool replace) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  // Link and target are checked together under one text, so the host cannot tell from it which of
  // the two was refused.
  auto paths = two_paths(link_ptr, link_len, target_ptr, target_len, "invalid symlink input");
  if (!paths) return false;
  return bool_result(tarnel->value.add_symlink(paths->first, paths->second, replace));
}

TARNEL_API bool tarnel_create_dir(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
                                  bool parents) noexcept {
  return path_mutation(tarnel, path_ptr, path_len, [&](auto& t, const TarnelPath& path) {
    return t.create_dir(path, parents);
  });
}

TARNEL_API bool tarnel_create_parent_dirs(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                          size_t path_len) noexcept {
  return path_mutation(tarnel, path_ptr, path_len, [](auto& t, const TarnelPath& path) {
    return t.create_parent_dirs_for(path);
  });
}

TARNEL_API bool tarnel_delete(TarnelHandle* tarnel, const uint8_t* path_ptr,
                              size_t path_len) noexcept {
  return path_mutation(tarnel, path_ptr, path_len,
                       [](auto& t, const TarnelPath& path) { return t.delete_entry(path); });
}

TARNEL_API bool tarnel_remove_dir(TarnelHandle* tarnel, const uint8_t* path_ptr, size_t path_len,
                                  bool recursive) noexcept {
  return path_mutation(tarnel, path_ptr, path_len, [&](auto& t, const TarnelPath& path) {
    // The flag picks between two separate engine calls; the recursive one is reached only when the
    // host asks for it.
    return recursive ? t.remove_dir_recursive(path) : t.remove_dir(path);
  });
}

TARNEL_API bool tarnel_rename(TarnelHandle* tarnel, const uint8_t* from_ptr, size_t from_len,
                              const uint8_t* to_ptr, size_t to_len) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto paths = two_paths(from_ptr, from_len, to_ptr, to_len, kInvalidPath);
  if (!paths) return false;
  return bool_result(tarnel->value.rename(paths->first, paths->second));
}

TARNEL_API bool tarnel_set_permissions(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                       size_t path_len, uint32_t mode) noexcept {
  return path_mutation(tarnel, path_ptr, path_len, [&](auto& t, const TarnelPath& path) {
    return t.set_permissions(path, mode);
  });
}

// False has two meanings here: the path is absent, or the call failed on a null handle or a bad
// path. The host tells them apart by the last error, which is cleared just before a real answer is
// given.
TARNEL_API bool tarnel_exists(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                              size_t path_len) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return false;
  tarnel::bindings::clear_error();
  return tarnel->value.exists(*path);
}

TARNEL_API bool tarnel_is_dir(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                              size_t path_len) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return false;
  // As in tarnel_exists, clearing the error marks a false that follows as an answer instead of a
  // failure.
  tarnel::bindings::clear_error();
  return tarnel->value.is_dir(*path);
}

// Has three outcomes: a message for an entry that exists, a NULL buffer with a cleared error for
// an absent one, and a NULL buffer with a stored error for bad arguments. A host that looks only
// at the pointer cannot separate the last two.
TARNEL_API TarnelBuffer tarnel_stat(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                    size_t path_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto text = text_argument(path_ptr, path_len);
  if (!text) return failed_buffer(kInvalidPath);
  // Parsed directly instead of through path_argument, so whatever from_api refuses is reported
  // with the one fixed text.
  auto path = TarnelPath::from_api(*text, true);
  if (!path) return failed_buffer(kInvalidPath);
  auto entry = tarnel->value.stat(*path);
  if (!entry) {
    // Absence is an answer, not a failure.
    tarnel::bindings::clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  tarnel::bindings_proto::StatResult result;
  *result.mutable_entry() = tarnel::bindings::entry_proto(*entry);
  return tarnel::bindings::protobuf_buffer(result);
}

TARNEL_API uint32_t tarnel_permissions(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                       size_t path_len) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return kNoPermissions;
  }
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  // The failure value is returned without storing an error here; path_argument is given the text
  // for that purpose.
  if (!path) return kNoPermissions;
  // Absence leaves the last error as it was.
  auto mode = tarnel->value.permissions(*path);
  if (!mode) return kNoPermissions;
  // Cleared only on success, so a mode that is returned never comes with an older error still
  // stored.
  tarnel::bindings::clear_error();
  return *mode;
}

TARNEL_API TarnelBuffer tarnel_get_file(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                        size_t path_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return tarnel::bindings::kFailedBuffer;
  auto content = tarnel->value.get_file(*path);
  // The engine's error is stored for the host. An empty file does not end up here: its buffer has
  // length 0 but a non-NULL pointer, so NULL alone means failure.
  if (!content) return failed_buffer(content.error());
  return tarnel::bindings::bytes_buffer(content->span());
}

TARNEL_API TarnelBuffer tarnel_read_range(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                          size_t path_len, uint64_t offset,
                                          uint64_t length) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return tarnel::bindings::kFailedBuffer;
  // offset and length are passed on unchecked; the engine decides what a range outside the file
  // means, and its error reaches the host as it is.
  auto content = tarnel->value.read_file_range(*path, offset, length);
  if (!content) return failed_buffer(content.error());
  return tarnel::bindings::bytes_buffer(content->span());
}

TARNEL_API TarnelBuffer tarnel_get_symlink_target(const TarnelHandle* tarnel,
                                                  const uint8_t* path_ptr,
                                                  size_t path_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return tarnel::bindings::kFailedBuffer;
  auto target = tarnel->value.get_symlink_target(*path);
  if (!target) return failed_buffer(target.error());
  return tarnel::bindings::text_buffer(target->text());
}

// Collects all the pieces the engine streams into one message. The visitor runs once per piece, in
// the order chosen by storage_order, and returning an error from it is how the collection is
// stopped.
TARNEL_API TarnelBuffer tarnel_stream_content(const TarnelHandle* tarnel,
                                              bool storage_order) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  tarnel::bindings_proto::StreamChunkList list;
  uint64_t message_bytes = 0;
  auto visitor = [&](ContentStreamView& view) -> Status {
    // Every piece is held whole in one message: stop before it outgrows what a message can
    // carry, since a piece's length comes from the container and may be anything.
    if (view.length > tarnel::bindings::kMaxMessageSize - message_bytes) {
      return std::unexpected(Error::security_limit(std::string(tarnel::bindings::kMessageTooLong)));
    }
    message_bytes += view.length;
    tarnel::bindings_proto::StreamChunk* chunk = list.add_chunks();
    chunk->set_path(view.path.text());
    chunk->set_offset(view.offset);
    chunk->set_length(view.length);
    chunk->set_frame_id(piece_frame_id(tarnel->value, view));
    chunk->set_zero_gap(view.zero_gap);
    std::string* data = chunk->mutable_data();
    // The length check above makes this cast lossless and bounds the allocation.
    data->resize(static_cast<size_t>(view.length));
    size_t filled = 0;
    // A read may return fewer bytes than asked for, so it is repeated from the filled position
    // until the piece is complete or the reader returns 0.
    while (filled < data->size()) {
      auto read = view.reader.read(
          {reinterpret_cast<uint8_t*>(data->data()) + filled, data->size() - filled});
      if (!read) return std::unexpected(Error::io(read.error().message()));
      if (*read == 0) break;
      filled += *read;
    }
    // Drops the zero bytes that resize put in place of content the reader did not deliver.
    data->resize(filled);
    return {};
  };
  auto streamed = tarnel->value.stream_content(storage_order, visitor);
  if (!streamed) {
    // File content was copied into the message: wipe it before it is released.
    tarnel::bindings::wipe_message_strings(list);
    return failed_buffer(streamed.error());
  }
  // message_bytes counts content only, not paths, tags or numbers, so a list that passed the
  // visitor can still be refused for its full encoded size. The list is wiped in either case.
  return tarnel::bindings::secret_protobuf_buffer(list);
}

TARNEL_API TarnelBuffer tarnel_list(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                    size_t path_len, bool recursive) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path = path_argument(path_ptr, path_len, kInvalidPath);
  if (!path) return tarnel::bindings::kFailedBuffer;
  // ListOptions takes over the parsed path; every option not set here keeps its default, unlike in
  // tarnel_list_with_options.
  ListOptions options(std::move(*path));
  options.recursive = recursive;
  return list_buffer(tarnel, std::move(options));
}

TARNEL_API TarnelBuffer tarnel_list_with_options(const TarnelHandle* tarnel,
                                                 const uint8_t* path_ptr, size_t path_len,
                                                 const uint8_t* glob_ptr, size_t glob_len,
                                                 bool recursive, bool include_files,
                                                 bool include_symlinks, bool include_directories,
                                                 uint64_t limit) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto text = text_argument(path_ptr, path_len);
  if (!text) return failed_buffer("invalid list path");
  // A NULL glob pointer means no glob whatever the length.
  std::optional<std::string_view> glob;
  // The pointer, not the length, decides whether there is a glob. A non-NULL glob that cannot be
  // read as text fails the call instead of being ignored, which would list more than was asked
  // for.
  if (glob_ptr != nullptr) {
    glob = text_argument(glob_ptr, glob_len);
    if (!glob) return failed_buffer("invalid list glob");
  }
  auto path = tarnel_path(*text);
  if (!path) return tarnel::bindings::kFailedBuffer;
  ListOptions options(std::move(*path));
  // Copied into the options because glob only views the host's memory.
  if (glob) options.glob = std::string(*glob);
  options.recursive = recursive;
  options.include_files = include_files;
  options.include_symlinks = include_symlinks;
  options.include_directories = include_directories;
  // A limit of 0 leaves the default of ListOptions in place; it does not ask for zero entries.
  if (limit != 0) options.limit = limit;
  return list_buffer(tarnel, std::move(options));
}

TARNEL_API bool tarnel_extract_file(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                    size_t path_len, const uint8_t* host_path_ptr,
                                    size_t host_path_len, bool overwrite) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto text = text_argument(path_ptr, path_len);
  auto host_path = text_argument(host_path_ptr, host_path_len);
  // Both texts are checked before the archive path is parsed, so nothing is written to the host
  // when either is unusable.
  if (!text || !host_path) {
    set_error("invalid extraction path");
    return false;
  }
  auto path = tarnel_path(*text);
  if (!path) return false;
  return bool_result(tarnel->value.extract_file_to(*path, std::string(*host_path), overwrite));
}

TARNEL_API bool tarnel_extract_directory(const TarnelHandle* tarnel, const uint8_t* host_path_ptr,
                                         size_t host_path_len, uint64_t max_file_bytes,
                                         uint64_t max_total_bytes, uint64_t max_nodes,
                                         bool include_symlinks, bool restore_permissions,
                                         bool overwrite) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto host_path = text_argument(host_path_ptr, host_path_len);
  if (!host_path) {
    set_error("invalid extraction destination");
    return false;
  }
  // Filled by position: three 64-bit limits, then three flags. Swapping two neighbours of the same
  // type would still compile, so the order must follow the declaration of ExtractOptions.
  const ExtractOptions options{max_file_bytes,   max_total_bytes,     max_nodes,
                               include_symlinks, restore_permissions, overwrite};
  return bool_result(tarnel->value.extract_to_directory(std::string(*host_path), options));
}

}  // extern "C"
