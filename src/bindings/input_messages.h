#pragma once

// The two messages hosts send in, PathMoveList and FormFieldList, decoded from their proto3
// wire bytes. The decoder is ours rather than libprotobuf's parser because a refusal must say
// what was wrong (its description goes into the export's error text) and must not write to the
// host's stderr, as libprotobuf's parser does for a string that is not UTF-8.
//
// Wire rules, as any proto3 decoder applies them: fields in any order; a repeated message
// field adds one element per occurrence; a scalar seen twice keeps the last value; unknown
// fields of every wire type are skipped, groups included, at most 100 levels deep counting the
// messages themselves. Stricter than libprotobuf only where a message would otherwise be
// silently misread: a known field with another wire type is refused rather than skipped.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "proto/bindings.pb.h"

namespace tarnel::bindings {

// Nesting of messages and unknown groups, the outer message being level 1.
inline constexpr int kMaxInputNesting = 100;

// The decoded message, or a description of the first fault found ("PathMove.from is not
// UTF-8", "truncated length-delimited field 1 in PathMoveList", ...).
template <class Message>
using Decoded = std::expected<Message, std::string>;

[[nodiscard]] Decoded<bindings_proto::PathMoveList> decode_path_move_list(
    std::span<const uint8_t> bytes);
[[nodiscard]] Decoded<bindings_proto::FormFieldList> decode_form_field_list(
    std::span<const uint8_t> bytes);

}  // namespace tarnel::bindings
