// The recovery exports: the analysis of a damaged image in memory, of a file on disk and of a
// handle's own stored image, its text report, and the salvage of an image into a new tarnel.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"
#include "page_api/zeroizing_buffer.h"
#include "platform/environment.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/storage/storage_image.h"
#include "vault_api/vault.h"

namespace {

using tarnel::bindings::failed_buffer;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::recovery::RecoveryReport;

// One text covers the missing or unreadable arguments of these exports. A content key of the wrong
// length is refused separately, through content_key_length_ok.
constexpr const char* kInvalidRecoveryInput = "invalid recovery input";

// The common end of the four exports that return a report as a message, whether it came from
// memory, a file or an open tarnel. It copies the report field by field and leaves it unchanged.
TarnelBuffer report_buffer(const RecoveryReport& report) {
  tarnel::bindings_proto::RecoveryReport out;
  out.mutable_entries()->Reserve(static_cast<int>(report.entries.size()));
  for (const auto& entry : report.entries)
    *out.add_entries() = tarnel::bindings::entry_proto(entry);
  out.set_intact_files(report.intact_count);
  out.set_partial_files(report.partial_count);
  out.set_corrupt_records(report.corrupt_record_count);
  out.set_latest_tree_intact(report.latest_contents_tree_intact);
  out.set_variables_recovered(report.variables_recovered);
  out.set_variables(report.variable_count);
  out.set_forms_recovered(report.forms_recovered);
  out.set_form_definitions(report.form_definition_count);
  out.set_form_items(report.form_item_count);
  out.set_newest_commit_sequence(report.newest_commit_sequence);
  // A tree found nowhere is left out, so that an empty report stays an empty message.
  const auto source = [](const tarnel::recovery::TreeSource& from, auto mutable_source) {
    // The source is compared as a whole with a default-made one. The test must come before
    // mutable_source is called, because a protobuf mutable accessor creates the submessage and
    // marks it present even if nothing is then set. Passing the accessor as a function lets the
    // same code fill fields of the report and of a lost item.
    if (from == tarnel::recovery::TreeSource{}) return;
    auto* to = mutable_source();
    // Origins are sent as their plain enum numbers, without the shift used for the lost kinds
    // below: the presence of the submessage already tells a found source from a missing one.
    // Reordering the enum would change what hosts read.
    to->set_origin(static_cast<uint32_t>(from.origin));
    to->set_sequence(from.sequence);
    to->set_partial(from.partial);
    to->set_rest_origin(static_cast<uint32_t>(from.rest_origin));
    to->set_rest_sequence(from.rest_sequence);
  };
  source(report.contents_source, [&] { return out.mutable_contents_source(); });
  source(report.variables_source, [&] { return out.mutable_variables_source(); });
  source(report.forms_source, [&] { return out.mutable_forms_source(); });
  for (const auto& item : report.lost) {
    auto* lost = out.add_lost();
    // Sent one up for the same reason as the kind of a namespace entry: enum value 0 goes out as 1
    // and value 2 as 3, so a 0 read by the host means that no kind was set.
    lost->set_kind(static_cast<uint32_t>(item.kind) + 1);
    lost->set_name(item.name);
    source(item.named_by, [&] { return lost->mutable_named_by(); });
  }
  out.set_later_writes(report.later_writes);
  // Worked out by the report itself rather than stored in it, so the host need not derive the
  // verdict from the counts.
  out.set_complete(report.complete());
  return tarnel::bindings::protobuf_buffer(out);
}

// The analysis of the file at path, read in windows; a file that cannot be read is its error.

// The file at path as an image read in windows; a file that cannot be opened is its error.
// The store is held by pointer: the image reads through it, wherever the pair is moved.
struct FileImage {
  // Declared before the image on purpose: members are destroyed in reverse order, so the image
  // ends while the store it reads through still exists.
  std::unique_ptr<tarnel::storage::StorageBackend> store;
  tarnel::storage::StorageImage image;
};
tarnel::Result<FileImage> file_image(std::string path) {
  auto store = tarnel::storage::StorageBackend::file(std::move(path));
  if (!store) return std::unexpected(std::move(store.error()));
  // The store goes to its final place on the heap before the image is opened over it. An image
  // opened over the local result would be left pointing at an object that ends with this function.
  auto held = std::make_unique<tarnel::storage::StorageBackend>(std::move(*store));
  auto image = tarnel::storage::StorageImage::open(*held);
  if (!image) return std::unexpected(std::move(image.error()));
  // Moving the unique_ptr moves only the pointer, so the address the image relies on stays the
  // same.
  return FileImage{std::move(held), std::move(*image)};
}

// The analysis of the file at path, read in windows; a file that cannot be read is its error.
tarnel::Result<RecoveryReport> recover_file(std::string path, std::span<const uint8_t> key) {
  // The file stays in this local until recover returns, since the analysis still reads from the
  // store while it runs. The report is returned on its own and the file is closed behind it.
  auto file = file_image(std::move(path));
  if (!file) return std::unexpected(std::move(file.error()));
  return tarnel::recovery::recover(file->image, key);
}

// The content key of the file at path, unlocked with the password by any key directory in the
// file (read a window at a time), else by the copy of its key directory that the vault keeps;
// it is copied out of secure memory only for the analysis, and wiped after.
tarnel::Result<tarnel::page_api::ZeroizingBuffer> key_for_password(
    const std::string& path, tarnel::file_format::ImageReader& image,
    const tarnel::page_api::SecureString& password) {
  auto opened = tarnel::vault::recovery_key_with_password(path, image, password,
                                                          tarnel::platform::process_environment());
  if (!opened) return std::unexpected(std::move(opened.error()));
  tarnel::page_api::ZeroizingBuffer key;
  // The key bytes are lent only for the length of the callback, so they are appended to the buffer
  // rather than kept as a span. The access can itself fail; then the buffer is dropped and the
  // error is converted to the engine's type.
  if (auto r = opened->key.with_bytes([&](std::span<const uint8_t> k) { key.append(k); }); !r) {
    return std::unexpected(tarnel::Error(r.error()));
  }
  return key;
}

// The checked path and password arguments of the password exports, or none with the refusal
// stored.
struct PathAndPassword {
  // Owns both values, so the exports can go on using them without looking at the host's pointers
  // again.
  std::string path;
  tarnel::page_api::SecureString password;
};
std::optional<PathAndPassword> path_and_password(const uint8_t* path_ptr, size_t path_len,
                                                 const uint8_t* password_ptr, size_t password_len) {
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  auto password = tarnel::bindings::byte_argument(password_ptr, password_len);
  // Both arguments are converted before either is tested, and one text answers for both.
  if (!path || !password) {
    tarnel::bindings::set_error(kInvalidRecoveryInput);
    return std::nullopt;
  }
  // The content of the password is checked on the host's own bytes, before a secure copy is made.
  // Neither this refusal nor a failed copy sets a text here; that is left to the helpers, and the
  // exports return at once without storing another.
  if (!tarnel::bindings::password_is_text(*password)) return std::nullopt;
  auto copy = tarnel::bindings::password_copy(*password);
  if (!copy) return std::nullopt;
  return PathAndPassword{std::move(*path), std::move(*copy)};
}

}  // namespace

extern "C" {

TARNEL_API TarnelBuffer tarnel_recovery_scan(const uint8_t* image_ptr, size_t image_len,
                                             const uint8_t* key_ptr, size_t key_len) noexcept {
  auto key = tarnel::bindings::byte_argument(key_ptr, key_len);
  if (!key) return failed_buffer(kInvalidRecoveryInput);
  auto image = tarnel::bindings::byte_argument(image_ptr, image_len);
  if (!image) return failed_buffer(kInvalidRecoveryInput);
  // The length is looked at only after both pointers have passed, so a missing image is reported
  // ahead of a key of the wrong length.
  if (!tarnel::bindings::content_key_length_ok(*key)) return tarnel::bindings::kFailedBuffer;
  // recover_bytes hands back a report and not a result that can fail: damage in the image shows up
  // in the report's counts and flags, not as a failed buffer.
  return report_buffer(tarnel::recovery::recover_bytes(*image, *key));
}

TARNEL_API TarnelBuffer tarnel_recovery_scan_path(const uint8_t* path_ptr, size_t path_len,
                                                  const uint8_t* key_ptr, size_t key_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return failed_buffer(kInvalidRecoveryInput);
  auto key = tarnel::bindings::byte_argument(key_ptr, key_len);
  if (!key) return failed_buffer(kInvalidRecoveryInput);
  if (!tarnel::bindings::content_key_length_ok(*key)) return tarnel::bindings::kFailedBuffer;
  // Unlike the scan of an image in memory, this one can fail as a whole, because the file may not
  // open or may not be readable. The key is only borrowed from the host for the call.
  auto report = recover_file(std::string(*path), *key);
  if (!report) return failed_buffer(report.error());
  return report_buffer(*report);
}

// Takes no key or path: the analysis works from the open tarnel behind the handle, which is passed
// as const.
TARNEL_API TarnelBuffer tarnel_recovery_report(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  return report_buffer(tarnel::recovery::recovery_report(tarnel->value));
}

TARNEL_API TarnelBuffer tarnel_recovery_report_render(const TarnelHandle* tarnel, bool list,
                                                      uint64_t limit) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  tarnel::recovery::RecoveryRenderOptions options;
  options.list_intact = list;
  // A limit of 0 means that the host gave none, and the default in RecoveryRenderOptions stays in
  // force; it does not mean zero lines. A limit of 5 replaces that default with 5.
  if (limit != 0) options.limit = limit;
  const std::string text = tarnel::recovery::recovery_report(tarnel->value).render(options);
  return tarnel::bindings::text_buffer(text);
}

TARNEL_API TarnelHandle* tarnel_recovery_salvage(const uint8_t* image_ptr, size_t image_len,
                                                 const uint8_t* key_ptr, size_t key_len,
                                                 const SigningKeyHandle* signing_key) noexcept {
  auto image = tarnel::bindings::byte_argument(image_ptr, image_len);
  auto key = tarnel::bindings::byte_argument(key_ptr, key_len);
  // The signing key is tested together with the other arguments because its value is read through
  // the pointer further down.
  if (signing_key == nullptr || !image || !key) {
    tarnel::bindings::set_error(kInvalidRecoveryInput);
    return nullptr;
  }
  if (!tarnel::bindings::content_key_length_ok(*key)) return nullptr;
  // The salvaged tarnel becomes an ordinary handle that the host owns and must free. On failure
  // the result is NULL with the engine's error stored.
  return tarnel::bindings::handle_result<TarnelHandle>(
      tarnel::recovery::salvage_bytes(*image, *key, signing_key->value));
}

TARNEL_API TarnelHandle* tarnel_recovery_salvage_path(
    const uint8_t* path_ptr, size_t path_len, const uint8_t* key_ptr, size_t key_len,
    const SigningKeyHandle* signing_key) noexcept {
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  auto key = tarnel::bindings::byte_argument(key_ptr, key_len);
  if (signing_key == nullptr || !path || !key) {
    tarnel::bindings::set_error(kInvalidRecoveryInput);
    return nullptr;
  }
  if (!tarnel::bindings::content_key_length_ok(*key)) return nullptr;
  // The path can be moved away because nothing after this needs it; the password variant below has
  // to keep its copy.
  auto file = file_image(std::move(*path));
  if (!file) {
    tarnel::bindings::set_error(file.error());
    return nullptr;
  }
  // The image reads through the store in file, so file has to stay alive until salvage returns.
  return tarnel::bindings::handle_result<TarnelHandle>(
      tarnel::recovery::salvage(file->image, *key, signing_key->value));
}

TARNEL_API TarnelBuffer tarnel_recovery_scan_path_password(const uint8_t* path_ptr, size_t path_len,
                                                           const uint8_t* password_ptr,
                                                           size_t password_len) noexcept {
  auto args = path_and_password(path_ptr, path_len, password_ptr, password_len);
  if (!args) return tarnel::bindings::kFailedBuffer;
  // The path is copied, not moved, as key_for_password needs it again. The file is opened once,
  // and the same image serves the search for the key and then the analysis.
  auto file = file_image(args->path);
  if (!file) return failed_buffer(file.error());
  auto key = key_for_password(args->path, file->image, args->password);
  if (!key) return failed_buffer(key.error());
  // The span only borrows from key, which stays in scope until the report is finished and is wiped
  // when this function returns.
  auto report = tarnel::recovery::recover(file->image, key->span());
  if (!report) return failed_buffer(report.error());
  return report_buffer(*report);
}

TARNEL_API TarnelHandle* tarnel_recovery_salvage_path_password(
    const uint8_t* path_ptr, size_t path_len, const uint8_t* password_ptr, size_t password_len,
    const SigningKeyHandle* signing_key) noexcept {
  // Tested before the other arguments, so a call without a signing key ends before the password is
  // copied or the file is opened.
  if (signing_key == nullptr) {
    tarnel::bindings::set_error(kInvalidRecoveryInput);
    return nullptr;
  }
  auto args = path_and_password(path_ptr, path_len, password_ptr, password_len);
  if (!args) return nullptr;
  auto file = file_image(args->path);
  if (!file) {
    tarnel::bindings::set_error(file.error());
    return nullptr;
  }
  // Unlocking comes before any salvage work, so a wrong password stores the unlock error and no
  // tarnel is made.
  auto key = key_for_password(args->path, file->image, args->password);
  if (!key) {
    tarnel::bindings::set_error(key.error());
    return nullptr;
  }
  // Three locals must outlive this call: the file that the image reads through, the key behind the
  // span, and the arguments they were made from. The host's signing key is only read and stays the
  // host's.
  return tarnel::bindings::handle_result<TarnelHandle>(
      tarnel::recovery::salvage(file->image, key->span(), signing_key->value));
}

}  // extern "C"
