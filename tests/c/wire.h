/* A small reader of the message buffers the C tests receive: the 12-byte envelope and the
 * proto3 fields inside it. Total over its input: a malformed buffer reads as not ok. */
#ifndef TARNEL_TESTS_C_WIRE_H
#define TARNEL_TESTS_C_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tarnel/tarnel.h"

typedef struct WireSpan {
  const uint8_t* ptr;
  size_t len;
} WireSpan;

/* One field: its number, and either a varint value or a length-delimited span. */
typedef struct WireField {
  uint32_t number;
  uint64_t value;
  WireSpan bytes;
} WireField;

/* The payload of a message buffer, or ok 0 when the envelope is wrong. */
static WireSpan wire_payload(TarnelBuffer buffer, int* ok) {
  WireSpan out = {NULL, 0};
  size_t n;
  *ok = 0;
  if (buffer.ptr == NULL || buffer.len < TARNEL_ENVELOPE_HEADER_LEN) return out;
  if (memcmp(buffer.ptr, "TNWF\0\1\0\0", 8) != 0) return out;
  n = ((size_t)buffer.ptr[8] << 24) | ((size_t)buffer.ptr[9] << 16) |
      ((size_t)buffer.ptr[10] << 8) | (size_t)buffer.ptr[11];
  if (n != buffer.len - TARNEL_ENVELOPE_HEADER_LEN) return out;
  out.ptr = buffer.ptr + TARNEL_ENVELOPE_HEADER_LEN;
  out.len = n;
  *ok = 1;
  return out;
}

static int wire_varint(WireSpan* in, uint64_t* value) {
  uint64_t v = 0;
  unsigned shift = 0;
  while (in->len > 0 && shift < 64) {
    uint8_t b = in->ptr[0];
    ++in->ptr;
    --in->len;
    v |= (uint64_t)(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *value = v;
      return 1;
    }
    shift += 7;
  }
  return 0;
}

/* The next field of in (varint or length-delimited only); 0 at the end or on bad input. */
static int wire_next(WireSpan* in, WireField* field) {
  uint64_t key, len;
  if (in->len == 0 || !wire_varint(in, &key)) return 0;
  field->number = (uint32_t)(key >> 3);
  field->value = 0;
  field->bytes.ptr = NULL;
  field->bytes.len = 0;
  switch (key & 7) {
    case 0:
      return wire_varint(in, &field->value);
    case 2:
      if (!wire_varint(in, &len) || len > in->len) return 0;
      field->bytes.ptr = in->ptr;
      field->bytes.len = (size_t)len;
      in->ptr += len;
      in->len -= (size_t)len;
      return 1;
    default:
      return 0;
  }
}

/* Whether a span holds exactly the text. */
static int wire_text_is(WireSpan span, const char* text) {
  return span.len == strlen(text) && (span.len == 0 || memcmp(span.ptr, text, span.len) == 0);
}

#endif
