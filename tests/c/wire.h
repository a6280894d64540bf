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
static inline WireSpan wire_payload(TarnelBuffer buffer, int* ok) {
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

static inline int wire_varint(WireSpan* in, uint64_t* value) {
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
static inline int wire_next(WireSpan* in, WireField* field) {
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
static inline int wire_text_is(WireSpan span, const char* text) {
  return span.len == strlen(text) && (span.len == 0 || memcmp(span.ptr, text, span.len) == 0);
}

/* The varint of the first field `number` of a message; 0 when absent. */
static inline uint64_t wire_field_value(WireSpan message, uint32_t number) {
  WireField f;
  while (wire_next(&message, &f)) {
    if (f.number == number) return f.value;
  }
  return 0;
}

/* The index-th field `number` of a message as a span (empty when absent): a text, bytes or a
 * nested message. */
static inline WireSpan wire_field_bytes(WireSpan message, uint32_t number, int index) {
  WireField f;
  WireSpan none = {NULL, 0};
  while (wire_next(&message, &f)) {
    if (f.number == number && index-- == 0) return f.bytes;
  }
  return none;
}

/* How many fields `number` a message holds. */
static inline int wire_field_count(WireSpan message, uint32_t number) {
  WireField f;
  int n = 0;
  while (wire_next(&message, &f))
    n += f.number == number;
  return n;
}

/* A small writer of proto3 input messages; ok turns 0 once the buffer would overflow. */
typedef struct WireWriter {
  uint8_t bytes[4096];
  size_t len;
  int ok;
} WireWriter;

static inline void wire_writer_init(WireWriter* w) {
  w->len = 0;
  w->ok = 1;
}

static inline void wire_put_varint(WireWriter* w, uint64_t v) {
  do {
    uint8_t b = (uint8_t)(v & 0x7F);
    v >>= 7;
    if (v != 0) b |= 0x80;
    if (w->len == sizeof w->bytes) {
      w->ok = 0;
      return;
    }
    w->bytes[w->len++] = b;
  } while (v != 0);
}

/* A length-delimited field: a text, bytes or a nested message. */
static inline void wire_put_bytes(WireWriter* w, uint32_t number, const void* bytes, size_t len) {
  wire_put_varint(w, ((uint64_t)number << 3) | 2);
  wire_put_varint(w, len);
  if (len > sizeof w->bytes - w->len) {
    w->ok = 0;
    return;
  }
  if (len > 0) memcpy(w->bytes + w->len, bytes, len);
  w->len += len;
}

static inline void wire_put_text(WireWriter* w, uint32_t number, const char* text) {
  wire_put_bytes(w, number, text, strlen(text));
}

static inline void wire_put_message(WireWriter* w, uint32_t number, const WireWriter* inner) {
  if (!inner->ok) w->ok = 0;
  wire_put_bytes(w, number, inner->bytes, inner->len);
}

static inline void wire_put_bool(WireWriter* w, uint32_t number, int value) {
  wire_put_varint(w, (uint64_t)number << 3);
  wire_put_varint(w, value ? 1 : 0);
}

#endif
