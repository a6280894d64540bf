// The messages hosts send in are decoded by our own reader; libprotobuf's parser is the
// reference. Whatever it refuses we refuse, and whatever we accept it reads to the same fields.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "bindings/input_messages.h"

namespace {

template <class Message, class Decode>
void compare(std::span<const uint8_t> bytes, Decode decode) {
  const auto ours = decode(bytes);
  Message theirs;
  bool parsed;
  {
    google::protobuf::LogSilencer quiet;
    parsed = theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!ours) return;
  if (!parsed) std::abort();
  theirs.DiscardUnknownFields();
  if (ours->SerializeAsString() != theirs.SerializeAsString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  compare<tarnel::bindings_proto::PathMoveList>(bytes, tarnel::bindings::decode_path_move_list);
  compare<tarnel::bindings_proto::FormFieldList>(bytes, tarnel::bindings::decode_form_field_list);
  return 0;
}
