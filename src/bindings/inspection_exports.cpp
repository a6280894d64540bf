// The inspection exports: the owner of a tarnel's newest commit, every page of its stored
// image, and what a container file on disk tells without a key.

#include <string>
#include <string_view>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/messages.h"
#include "bindings/tarnel_handle.h"
#include "tarnel_api/tarnel/inspection.h"

namespace {

using tarnel::bindings::failed_buffer;
using tarnel::bindings::kTarnelHandleNull;

// Copies one page's figures into its message, with a row for each object in order. The object
// count is copied from the page as its own figure rather than taken from the number of rows.
tarnel::bindings_proto::PageInspection page_proto(const tarnel::file_format::PageInspection& page) {
  tarnel::bindings_proto::PageInspection out;
  out.set_offset(page.offset);
  out.set_page_offset(page.page_offset);
  out.set_write_sequence(page.write_sequence);
  out.set_page_size(page.page_size);
  out.set_body_length(page.body_length);
  out.set_free_bytes(page.free_bytes);
  out.set_object_count(page.object_count);
  out.mutable_objects()->Reserve(static_cast<int>(page.objects.size()));
  for (const auto& object : page.objects) {
    tarnel::bindings_proto::PageObject* o = out.add_objects();
    o->set_id(object.id);
    o->set_kind(std::string(object.kind));
    o->set_payload_length(object.payload_length);
  }
  return out;
}

}  // namespace

extern "C" {

TARNEL_API TarnelBuffer tarnel_owner_inspection(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto owner = tarnel->value.owner_inspection();
  if (!owner) return failed_buffer(owner.error());
  tarnel::bindings_proto::OwnerInspection out;
  // The accessor ends in an underscore because signed is a C++ keyword and protobuf renames such
  // fields.
  out.set_signed_(owner->signatures_valid);
  // The fingerprint is optional. Without one, both it and the flag stay at their defaults, so a
  // host must look at fingerprint_present before it reads the fingerprint.
  if (owner->owner_fingerprint) {
    out.set_fingerprint(*owner->owner_fingerprint);
    out.set_fingerprint_present(true);
  }
  return tarnel::bindings::protobuf_buffer(out);
}

TARNEL_API TarnelBuffer tarnel_page_inspection(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  // A temporary inspector gathers the pages before conversion starts, so a failure returns an
  // error and no partial list.
  auto pages = tarnel::engine::TarnelInspector(tarnel->value).inspect_pages();
  if (!pages) return failed_buffer(pages.error());
  tarnel::bindings_proto::PageInspectionList list;
  list.mutable_pages()->Reserve(static_cast<int>(pages->size()));
  for (const auto& page : *pages)
    *list.add_pages() = page_proto(page);
  return tarnel::bindings::protobuf_buffer(list);
}

// Takes a path instead of a handle, so it needs no opened tarnel and has no null handle to check.
TARNEL_API TarnelBuffer tarnel_inspect_file(const uint8_t* path_ptr, size_t path_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return failed_buffer("invalid file path");
  auto inspected = tarnel::engine::Tarnel::inspect_file(std::string(*path));
  if (!inspected) return failed_buffer(inspected.error());
  tarnel::bindings_proto::FileInspection out;
  const auto& id = inspected->tarnel_id.bytes();
  // The id is copied as raw bytes with an explicit length, so a zero byte inside it does not cut
  // it short.
  out.set_tarnel_id(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  // A successful call does not by itself mean a valid header: that is reported as a value of its
  // own, which the host has to check.
  out.set_header_valid(inspected->header_intact);
  out.set_key_directory_generation(inspected->key_directory_generation);
  out.set_key_directory_count(inspected->key_directory_count);
  out.set_has_commit_auth(inspected->signed_commit_recorded);
  out.mutable_key_slots()->Reserve(static_cast<int>(inspected->key_slots.size()));
  for (const auto& slot : inspected->key_slots)
    *out.add_key_slots() = tarnel::bindings::key_slot_proto(slot);
  return tarnel::bindings::protobuf_buffer(out);
}

}  // extern "C"
