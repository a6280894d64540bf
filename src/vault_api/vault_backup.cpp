/*
 * Packs the vault container into a single archive file and puts it back, checking everything on
 * the way in. Writing goes from the container bytes to a manifest with their size and digest, then
 * to a private file that is synced along with its directory. Reading runs one template over either
 * a memory span or an open file, parses the manifest through a SAX handler, and hands out a
 * VaultBackup only once size and digest agree. Backup and restore hold the vault lock while they
 * read or replace the container, and restore verifies the archive before it takes that lock.
 */
#include "vault_api/vault_backup.h"

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "crypto/big_endian.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/files.h"
#include "tarnel_api/storage/storage.h"
#include "vault_api/vault_directory.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {

namespace {

using platform::kCurrentDirectory;

// Shared by both sources, so a truncated archive gives the same message whether it came from
// memory or from a file.
constexpr std::string_view kShortFile = "failed to fill whole buffer";
constexpr std::string_view kBackupPurpose = "backup";

// A code of zero or below is no errno, so EIO stands in for it and the message still describes a
// failure.
Error io_error_of(int err) {
  return Error::io(storage::os_error_text(err > 0 ? err : EIO));
}

Error already_there(const std::string& path) {
  return Error::already_exists(path + "; pass --overwrite to replace it");
}

// A lookup that fails for whatever reason also reads as nothing there, so false is only a hint.
// That is why write_vault_backup_archive still handles EEXIST from the creation itself.
bool something_at(const std::string& path) {
  return platform::entry_info(kCurrentDirectory, path.c_str(), false).has_value();
}

// ---- The manifest reader ----

enum class Field : uint8_t { FormatVersion, CreatedAt, FileName, Size, Sha256, Count };

// Indexed by Field, and the order is part of the format: the array form assigns values by
// position, so index 3 is vault_size. A new field needs its name at its enumerator's place, and
// the messages that spell out 5 values must follow.
constexpr std::array<std::string_view, static_cast<size_t>(Field::Count)> kFieldNames = {
    "format_version", "created_at_unix_ms", "vault_file_name", "vault_size", "vault_sha256"};

std::optional<Field> field_named(std::string_view key) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::string_view expected_type(Field field) {
  switch (field) {
    case Field::FormatVersion:
      return "u16";
    case Field::CreatedAt:
    case Field::Size:
      return "u64";
    default:
      return "a string";
  }
}

// Events of nlohmann's reader, which keeps its own stack, so no input nests deep enough to
// exhaust ours. Depth 1 is inside the manifest's object or array: values there are fields,
// anything deeper belongs to a member being skipped.
class ManifestReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  // Non-negative values are passed on so that the range checks stay in one place. What remains is
  // negative and fits no field: -1 for format_version gives "invalid value: integer `-1`, expected
  // u16". Inside a skipped member it is accepted.
  bool number_integer(number_integer_t value) {
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    auto field = value_field();
    if (!field) return field.error();
    if (!*field) return true;
    return fail("invalid value: integer `" + std::to_string(value) + "`, expected " +
                std::string(expected_type(**field)));
  }
  bool number_unsigned(number_unsigned_t value) {
    auto field = value_field();
    if (!field) return field.error();
    if (!*field) return true;
    switch (**field) {
      case Field::FormatVersion:
        // Checked before the narrowing cast, which would turn 65537 into 1 and let a foreign
        // version pass as the supported one.
        if (value > UINT16_MAX) {
          return fail("invalid value: integer `" + std::to_string(value) + "`, expected u16");
        }
        manifest_.format_version = static_cast<uint16_t>(value);
        return true;
      case Field::CreatedAt:
        manifest_.created_at_unix_ms = value;
        return true;
      case Field::Size:
        manifest_.vault_size = value;
        return true;
      default:
        return fail("invalid type: integer `" + std::to_string(value) + "`, expected a string");
    }
  }
  // Also receives integers too large for 64 bits, which nlohmann reports as floating point. So
  // 18446744073709551616 for vault_size is refused as a type error instead of wrapping, and so is
  // 1.0.
  bool number_float(number_float_t value, const string_t&) {
    return scalar("floating point `" + nlohmann::json(value).dump() + "`");
  }
  bool string(string_t& value) {
    auto field = value_field();
    if (!field) return field.error();
    if (!*field) return true;
    if (**field == Field::FileName) {
      manifest_.vault_file_name = std::move(value);
      return true;
    }
    if (**field == Field::Sha256) {
      manifest_.vault_sha256 = std::move(value);
      return true;
    }
    return fail("invalid type: string " + nlohmann::json(value).dump() + ", expected " +
                std::string(expected_type(**field)));
  }
  bool binary(binary_t&) { return scalar("binary"); }
  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  // Only names directly inside the manifest count: in {"x":{"vault_size":1}} the inner key arrives
  // at depth 2 and is ignored. An unknown name clears current_, which makes value_field() report
  // its value as one to skip. Unknown names may repeat; a known one may not, even with an equal
  // value.
  bool key(string_t& name) {
    if (depth_ != 1) return true;
    current_ = field_named(name);
    if (!current_) return true;
    auto& seen = seen_[static_cast<size_t>(*current_)];
    if (seen) return fail("duplicate field `" + name + "`");
    seen = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // What follows the library's "[json.exception...] " tag is its message.
    std::string_view text = ex.what();
    if (const size_t tag = text.find("] "); tag != std::string_view::npos) {
      text.remove_prefix(tag + 2);
    }
    return fail(std::string(text));
  }

  // Call once, after the parse, because it moves the manifest out. The error text is tested as
  // well as the parser's verdict, and the fixed message covers a refusal that recorded none.
  Result<VaultBackupManifest> finish(bool parsed) {
    if (!parsed || !error_.empty()) {
      return std::unexpected(Error::invalid_input(error_.empty() ? "invalid manifest" : error_));
    }
    return std::move(manifest_);
  }

 private:
  // The field a value at the current place sets; none for a value being skipped; false
  // (the reader's refusal) for a value where the manifest allows none.
  std::expected<std::optional<Field>, bool> value_field() {
    // Reached when the whole document is a bare scalar such as 42, since open() raises the depth
    // for an object or array.
    if (depth_ == 0) return std::unexpected(fail_type("a manifest object"));
    if (depth_ > 1) return std::optional<Field>();
    if (!in_array_) return current_;
    // The sixth value of an array is refused as it arrives; a short array is noticed only in
    // close().
    if (index_ >= kFieldNames.size()) {
      return std::unexpected(fail("invalid length, expected an array of 5 values"));
    }
    const auto field = static_cast<Field>(index_++);
    // Array values have no keys to mark them seen, so it is done here; otherwise close() would
    // report each of them as missing.
    seen_[static_cast<size_t>(field)] = true;
    return std::optional<Field>(field);
  }
  bool scalar(std::string_view what) {
    auto field = value_field();
    if (!field) return field.error();
    if (!*field) return true;
    return fail("invalid type: " + std::string(what) + ", expected " +
                std::string(expected_type(**field)));
  }
  // The outermost bracket decides between object and array form for the whole parse. Below it, a
  // nested object or array is accepted only as the value of an unknown member, or anywhere inside
  // one.
  bool open(bool array) {
    if (depth_ == 0) {
      in_array_ = array;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      // Asked before the depth grows, because value_field() answers by the current depth and would
      // call everything deeper skipped.
      auto field = value_field();
      if (!field) return field.error();
      if (*field) {
        return fail(std::string("invalid type: ") + (array ? "sequence" : "map") + ", expected " +
                    std::string(expected_type(**field)));
      }
    }
    ++depth_;
    return true;
  }
  // Only the bracket that brings the depth back to 0 triggers the completeness checks: {"a":[1]}
  // passes through depths 1, 2, 1, 0. An empty object then fails with "missing field
  // `format_version`", an empty array with "invalid length 0".
  bool close() {
    if (--depth_ != 0) return true;
    if (in_array_ && index_ != kFieldNames.size()) {
      return fail("invalid length " + std::to_string(index_) + ", expected an array of 5 values");
    }
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (!seen_[i]) return fail("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    return true;
  }
  bool fail_type(std::string_view expected) {
    return fail("invalid type: expected " + std::string(expected));
  }
  // Keeps the first message, the one nearest the cause. The false it returns travels through the
  // event method to nlohmann's parser and stops it.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  VaultBackupManifest manifest_;
  std::array<bool, kFieldNames.size()> seen_{};
  // Set by key() and read by value_field() for the value that follows. The array form uses index_
  // instead.
  std::optional<Field> current_;
  size_t depth_ = 0;
  size_t index_ = 0;
  bool in_array_ = false;
  std::string error_;
};

// ---- The archive reader, over a file or bytes in memory ----

class SpanSource {
 public:
  // Only borrows the bytes, which must outlive the source.
  explicit SpanSource(std::span<const uint8_t> bytes) : rest_(bytes) {}
  Status read_exact(std::span<uint8_t> out) {
    // Tested before copying, so a short read neither writes to out nor moves the position.
    if (rest_.size() < out.size()) return std::unexpected(Error::io(std::string(kShortFile)));
    std::copy_n(rest_.begin(), out.size(), out.begin());
    rest_ = rest_.subspan(out.size());
    return {};
  }
  // The rest, when it is exactly expected bytes long; none when it is not.
  Result<std::optional<std::vector<uint8_t>>> rest_if_exactly(uint64_t expected) {
    if (rest_.size() != expected) return std::optional<std::vector<uint8_t>>();
    return std::optional(std::vector<uint8_t>(rest_.begin(), rest_.end()));
  }

 private:
  std::span<const uint8_t> rest_;
};

// Offers the same two methods as SpanSource, which is all read_archive asks of a source. It owns
// the descriptor and counts what it has read from the start of the file, so the descriptor must
// come in freshly opened.
class FileSource {
 public:
  explicit FileSource(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Status read_exact(std::span<uint8_t> out) {
    auto got = fill(out);
    if (!got) return std::unexpected(got.error());
    if (*got != out.size()) return std::unexpected(Error::io(std::string(kShortFile)));
    return {};
  }
  Result<std::optional<std::vector<uint8_t>>> rest_if_exactly(uint64_t expected) {
    using Rest = std::optional<std::vector<uint8_t>>;
    // Never more memory than the file has bytes, whatever the manifest claims.
    auto info = platform::file_info(fd_.get());
    if (!info) return std::unexpected(io_error_of(info.error()));
    // The first test keeps the unsigned subtraction from wrapping if the file has shrunk below the
    // position. For a 1000-byte file with a 200-byte manifest the offset is 216, so only an
    // expected size of 784 goes on to the allocation.
    if (info->size < offset_ || info->size - offset_ != expected) return Rest();
    std::vector<uint8_t> rest(static_cast<size_t>(expected));
    auto got = fill(rest);
    if (!got) return std::unexpected(got.error());
    // Fewer bytes than the size just seen means the file shrank in between, which counts as a
    // mismatch, not an I/O error.
    if (*got != rest.size()) return Rest();
    // A file that grew meanwhile has more than the manifest says.
    uint8_t extra = 0;
    auto more = fill({&extra, 1});
    if (!more) return std::unexpected(more.error());
    if (*more != 0) return Rest();
    return Rest(std::move(rest));
  }

 private:
  // Loops because one read may return less than asked for. A count below out.size() therefore
  // means the end of the file, and read_exact and rest_if_exactly rely on that.
  Result<size_t> fill(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      auto n = platform::read_some(fd_.get(), out.subspan(done));
      if (!n) return std::unexpected(io_error_of(n.error()));
      if (*n == 0) break;
      done += *n;
    }
    offset_ += done;
    return done;
  }

  platform::UniqueFd fd_;
  uint64_t offset_ = 0;
};

// Each check guards the next step: the magic before the length is believed, the length before
// memory is taken, the manifest before its size and digest are used. Both sources go through here,
// so their checks cannot drift apart.
template <class Source>
Result<VaultBackup> read_archive(Source& source) {
  std::array<uint8_t, 8> field{};
  if (auto r = source.read_exact(field); !r) return std::unexpected(r.error());
  if (field != kVaultBackupMagic) {
    return std::unexpected(
        Error::invalid_input("backup file is not a Tarnel vault backup archive"));
  }
  if (auto r = source.read_exact(field); !r) return std::unexpected(r.error());
  const uint64_t manifest_len = crypto::load_be64(field.data());
  // Must come before the allocation, since the length is whatever the file says. 1048576 is still
  // accepted, 1048577 is not.
  if (manifest_len > kMaxVaultBackupManifestLen) {
    return std::unexpected(Error::security_limit("vault backup manifest is too large"));
  }
  std::vector<uint8_t> manifest_bytes(static_cast<size_t>(manifest_len));
  if (auto r = source.read_exact(manifest_bytes); !r) return std::unexpected(r.error());
  auto manifest = decode_vault_backup_manifest(manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->format_version != kVaultBackupFormatVersion) {
    return std::unexpected(Error::invalid_input("vault backup format version " +
                                                std::to_string(manifest->format_version) +
                                                " is not supported"));
  }
  // The name is compared and not used to build a path; restore_default_vault takes its target from
  // the same constant.
  if (manifest->vault_file_name != kVaultContainerName) {
    return std::unexpected(
        Error::invalid_input("vault backup contains unexpected file " + manifest->vault_file_name));
  }
  auto container = source.rest_if_exactly(manifest->vault_size);
  if (!container) return std::unexpected(container.error());
  // Two layers of result: the outer one carries a failed read, the inner one is empty when the
  // byte count differs from vault_size.
  if (!*container) {
    return std::unexpected(Error::invalid_input("vault backup size does not match manifest"));
  }
  // A comparison of text, so the digest must be in the letter case that encode_hex produces.
  if (crypto::hex::encode_hex(crypto::sha256(**container)) != manifest->vault_sha256) {
    return std::unexpected(Error::invalid_input("vault backup checksum does not match manifest"));
  }
  return VaultBackup{std::move(*manifest), std::move(**container)};
}

// ---- Writing files whole ----

// Removes a file this process made, when the work on it failed.
struct RemoveUnlessKept {
  // A reference, not a copy: the string must outlive the guard. Make the guard only after the
  // creation succeeded, or a failure would delete a file that somebody else put there.
  const std::string& path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep) (void)platform::remove_file(kCurrentDirectory, path.c_str());
  }
};

using Parts = std::initializer_list<std::span<const uint8_t>>;

// Creates path anew: 0600, never through a link, never over anything.
platform::IoResult<platform::UniqueFd> create_private_file(const std::string& path) {
  return platform::create_file(kCurrentDirectory, path.c_str(), 0600);
}

// Writes the pieces in order and syncs the file.
Status write_and_sync(int fd, Parts parts) {
  for (auto part : parts) {
    if (const int err = platform::write_all(fd, part); err != 0) {
      return std::unexpected(io_error_of(err));
    }
  }
  // Synced before the caller renames or reports success; otherwise a crash could leave the final
  // name on a file whose data never reached the disk.
  if (const int err = platform::sync_file(fd); err != 0) return std::unexpected(io_error_of(err));
  return {};
}

// The directory part of path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/x" would give an empty directory name. "a/b" gives "a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Syncing a file does not make its directory entry durable, so a new or renamed name needs this
// second sync.
Status sync_directory_at(const std::string& dir) {
  auto fd = platform::open_directory(kCurrentDirectory, dir.c_str(), true);
  if (!fd) return std::unexpected(io_error_of(fd.error()));
  if (const int err = platform::sync_directory(fd->get()); err != 0) {
    return std::unexpected(io_error_of(err));
  }
  return {};
}

// Writes the new file beside path and renames it over whatever is there.
Status replace_whole_file(const std::string& path, const std::string& temporary, Parts parts) {
  // A temporary left by an earlier run that was killed: only this code makes that name.
  (void)platform::remove_file(kCurrentDirectory, temporary.c_str());
  auto fd = create_private_file(temporary);
  if (!fd) return std::unexpected(io_error_of(fd.error()));
  RemoveUnlessKept cleanup{temporary};
  if (auto r = write_and_sync(fd->get(), parts); !r) return r;
  // Temporary and target must lie on the same file system for a rename to work, which is why
  // callers pass a temporary beside path.
  if (const int err = platform::replace_file(kCurrentDirectory, temporary.c_str(),
                                             kCurrentDirectory, path.c_str());
      err != 0) {
    return std::unexpected(io_error_of(err));
  }
  // After the rename the temporary name no longer exists, so there is nothing left for the guard
  // to remove.
  cleanup.keep = true;
  return sync_directory_at(directory_of(path));
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::string> encode_vault_backup_manifest(const VaultBackupManifest& manifest) {
  try {
    // The ordered variant keeps the insertion order; plain nlohmann::json would sort the members
    // by name.
    nlohmann::ordered_json json;
    json["format_version"] = manifest.format_version;
    json["created_at_unix_ms"] = manifest.created_at_unix_ms;
    json["vault_file_name"] = manifest.vault_file_name;
    json["vault_size"] = manifest.vault_size;
    json["vault_sha256"] = manifest.vault_sha256;
    // dump() throws on text that is not UTF-8, and the handler below turns that into an Io error.
    return json.dump();
  } catch (const std::exception& e) {
    return std::unexpected(Error::io(e.what()));
  }
}

Result<VaultBackupManifest> decode_vault_backup_manifest(std::span<const uint8_t> bytes) {
  ManifestReader reader;
  bool parsed = false;
  try {
    // Returns false as soon as a handler method does, and also for anything but white space after
    // the value. finish() then supplies the message.
    parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
  } catch (const std::exception& e) {
    return std::unexpected(Error::invalid_input(e.what()));
  }
  return reader.finish(parsed);
}

Result<VaultBackup> decode_vault_backup_archive(std::span<const uint8_t> archive) {
  SpanSource source(archive);
  return read_archive(source);
}

Result<VaultBackup> read_vault_backup_archive(const std::string& path) {
  // Only a regular file: a FIFO or a device in its place is refused, never waited on.
  auto fd = platform::open_regular_file(path.c_str(), false);
  // A code that is not positive becomes EINVAL here, before io_error_of would make it EIO.
  if (!fd) return std::unexpected(io_error_of(fd.error() > 0 ? fd.error() : EINVAL));
  FileSource source(std::move(*fd));
  return read_archive(source);
}

Status write_vault_backup_archive(const std::string& path, bool overwrite,
                                  const VaultBackupManifest& manifest,
                                  std::span<const uint8_t> container) {
  // An early look that spares the work of encoding; the creation further down is what actually
  // decides.
  if (!overwrite && something_at(path)) return std::unexpected(already_there(path));
  auto json = encode_vault_backup_manifest(manifest);
  if (!json) return std::unexpected(json.error());
  std::vector<uint8_t> head(kVaultBackupMagic.begin(), kVaultBackupMagic.end());
  head.reserve(kVaultBackupHeaderLen + json->size());
  // The length covers the JSON alone. With 200 bytes of JSON, head ends up 8 + 8 + 200 = 216 bytes
  // long and the container starts at offset 216.
  crypto::put_be64(head, json->size());
  head.insert(head.end(), json->begin(), json->end());
  // The list holds only spans, so head must not be changed or resized from here on. Being a named
  // variable, it keeps its backing array alive for the calls below.
  const Parts parts = {std::span<const uint8_t>(head), container};
  if (overwrite) {
    return replace_whole_file(path, storage::temporary_path_for(path, kBackupPurpose), parts);
  }
  auto fd = create_private_file(path);
  // Something put there since the look above is not ours to replace.
  if (!fd && fd.error() == EEXIST) return std::unexpected(already_there(path));
  if (!fd) return std::unexpected(io_error_of(fd.error()));
  // From here on the file is one this call created, so a failed write may remove it.
  RemoveUnlessKept cleanup{path};
  if (auto r = write_and_sync(fd->get(), parts); !r) return r;
  cleanup.keep = true;
  return sync_directory_at(directory_of(path));
}

Result<VaultBackupManifest> backup_default_vault(const std::string& archive_path, bool overwrite,
                                                 const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  const std::string container = join_vault_path(*dir, kVaultContainerName);
  // Looked for ahead of the lock, so that a missing container is reported as an uninitialized
  // vault and not as a failure to lock or read.
  if (!platform::entry_info(kCurrentDirectory, container.c_str(), true)) {
    return std::unexpected(Error::vault_unavailable(std::string(kVaultNotInitialized)));
  }
  // No change of the vault runs while its container is read and archived.
  auto guard = VaultFileLock::acquire(*dir);
  if (!guard) return std::unexpected(guard.error());
  auto bytes = platform::read_regular_file(container.c_str(), SIZE_MAX);
  if (!bytes) return std::unexpected(io_error_of(bytes.error()));
  // A view into bytes, which must stay alive until the archive is written. Size, digest and
  // archived content all come from this one read, so they agree with each other.
  const auto content = bytes_of(*bytes);
  VaultBackupManifest manifest{
      .format_version = kVaultBackupFormatVersion,
      .created_at_unix_ms = unix_ms(std::chrono::system_clock::now()),
      .vault_file_name = std::string(kVaultContainerName),
      .vault_size = content.size(),
      .vault_sha256 = crypto::hex::encode_hex(crypto::sha256(content)),
  };
  if (auto r = write_vault_backup_archive(archive_path, overwrite, manifest, content); !r) {
    return std::unexpected(r.error());
  }
  return manifest;
}

Result<VaultBackupManifest> restore_default_vault(const std::string& archive_path, bool overwrite,
                                                  const platform::Environment& env) {
  // Verified whole before anything of the vault directory is touched.
  auto backup = read_vault_backup_archive(archive_path);
  if (!backup) return std::unexpected(backup.error());
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  // On a machine without a vault the directory may not exist yet, and it has to before the lock in
  // it can be taken.
  if (auto r = create_private_dir(*dir); !r) return std::unexpected(r.error());
  const std::string container = join_vault_path(*dir, kVaultContainerName);
  auto guard = VaultFileLock::acquire(*dir);
  if (!guard) return std::unexpected(guard.error());
  // Looked at under the lock, so no other holder of it can install a container between this test
  // and the rename.
  if (!overwrite && something_at(container)) return std::unexpected(already_there(container));
  // The rename swaps the whole container in one step: a crash or failure at any point
  // leaves the old vault or the new one, never neither.
  const std::string temporary = join_vault_path(*dir, kVaultRestoreTemporaryName);
  if (auto r =
          replace_whole_file(container, temporary, {std::span<const uint8_t>(backup->container)});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = set_private_file_permissions(container); !r) return std::unexpected(r.error());
  // Keys cached for the container that was there open nothing of this one.
  forget_agent_vault_entries(container, env);
  // The explicit move is needed because a member of a local object would otherwise be copied.
  return std::move(backup->manifest);
}

}  // namespace tarnel::vault
