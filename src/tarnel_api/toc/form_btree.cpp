/*
 * Converts form definitions and records to the bytes of tree nodes and back. On the way out,
 * form_entries_from_maps merges both maps into one list, form_leaf_groups cuts it by encoded
 * length, and write_leaf puts a group through one of two writers sharing a byte layout: one copies
 * secrets into secure memory, the other notes where they belong. On the way in,
 * decode_form_node_secure parses the plain parts first and cuts the secrets out afterwards. The
 * size computation, writers and readers describe one format, so a layout change has to reach them
 * all.
 */
#include "tarnel_api/toc/form_btree.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "crypto/little_endian.h"
#include "page_api/secure_access.h"

namespace tarnel::toc {
namespace {

using model::FormDefinition;
using model::FormFieldKind;
using model::FormRecord;
using model::FormValue;

// Version byte, node type byte and the 32-bit entry count, as write_leaf puts them.
constexpr uint64_t kFormLeafHeader = 6;
// The largest 32-bit revision, 4294967295, has ten digits; padding to that width makes text order
// equal numeric order.
constexpr size_t kRevisionDigits = 10;
// Five 2-byte text lengths, the 2-byte description marker, the 4-byte revision and the 4-byte
// field count: 10 + 2 + 4 + 4 = 18... the type id, alias, name and description account for four of
// those lengths, so the sum is 8 + 2 + 4 + 4 = 18.
constexpr uint64_t kDefinitionFixed = 18;
// Four 2-byte text lengths (path, name, type id, alias), the revision and the value count: 8 + 4 +
// 4 = 16.
constexpr uint64_t kRecordFixed = 16;
constexpr uint64_t kItemFixed = 6;
// The smallest definition field or record value: two empty texts and two bytes.
constexpr size_t kMinItemBytes = 6;

Error leaf_too_large() {
  return Error::security_limit("form leaf exceeds maximum page size");
}
Error text_too_long() {
  return Error::security_limit("form text exceeds " + std::to_string(kMaxFormTreeText) + " bytes");
}

std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Measures the secret through a read access to its bytes, which can fail; that failure is passed
// on as an Error.
Result<uint64_t> secret_len(const FormValue::SharedSecret& secret) {
  auto len = secret->bytes().with_bytes([](std::span<const uint8_t> b) { return b.size(); });
  if (!len) return std::unexpected(Error(len.error()));
  return *len;
}

uint64_t texts_len(std::initializer_list<std::string_view> texts) noexcept {
  uint64_t n = 0;
  for (std::string_view t : texts)
    n += t.size();
  return n;
}

// Builds a leaf in secure memory: fixed parts gather in a wiped buffer and go over in one
// step before each secret, whose bytes move from secure buffer to secure buffer.
class LeafWriter {
 public:
  LeafWriter() { pending_.reserve(4096); }

  void u8(uint8_t v) { pending_.push_back(v); }
  void u16(uint16_t v) {
    uint8_t b[2];
    crypto::store_u16(b, v);
    pending_.append({b, 2});
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    crypto::store_u32(b, v);
    pending_.append({b, 4});
  }
  // The limit is checked before the size is narrowed to the 16-bit length prefix, so a long text
  // is refused and not cut short.
  Status text(std::string_view t) {
    if (t.size() > kMaxFormTreeText) return std::unexpected(text_too_long());
    u16(static_cast<uint16_t>(t.size()));
    pending_.append(bytes_of(t));
    return {};
  }
  // The pending fixed bytes must go over first, or the secret would land ahead of its own length
  // and label.
  Status secret(const page_api::SecureString& s) {
    if (auto ok = flush(); !ok) return ok;
    if (auto ok = s.append_to_secure_vec(out_); !ok) return std::unexpected(Error(ok.error()));
    return {};
  }
  Status flush() {
    if (pending_.empty()) return {};
    if (auto ok = out_.try_extend_from_slice(pending_.span()); !ok) {
      return std::unexpected(Error(ok.error()));
    }
    pending_.clear();
    return {};
  }
  static Result<uint64_t> secret_length(const FormValue::SharedSecret& s) { return secret_len(s); }
  // Counts flushed bytes only; whatever is still pending is missing from it, so flush comes before
  // any size check.
  uint64_t len() const noexcept { return out_.len(); }
  page_api::SecureVec& out() noexcept { return out_; }

 private:
  page_api::ZeroizingBuffer pending_;
  page_api::SecureVec out_;
};

// The same leaf laid out for a gathered seal: the node's bytes in ordinary memory with each
// secret's place left zero, and where each secret goes; secrets are read where they lie.
class GatheredLeafWriter {
 public:
  GatheredLeafWriter() { out_.plain.reserve(4096); }

  void u8(uint8_t v) { out_.plain.push_back(v); }
  void u16(uint16_t v) {
    uint8_t b[2];
    crypto::store_u16(b, v);
    out_.plain.append({b, 2});
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    crypto::store_u32(b, v);
    out_.plain.append({b, 4});
  }
  Status text(std::string_view t) {
    if (t.size() > kMaxFormTreeText) return std::unexpected(text_too_long());
    u16(static_cast<uint16_t>(t.size()));
    out_.plain.append(bytes_of(t));
    return {};
  }
  // The offset is taken before the buffer grows, so it points at the first byte of the gap. The
  // piece holds a pointer to the secret's bytes, not a copy: the secret must outlive the payload.
  Status secret(const page_api::SecureString& s) {
    out_.secrets.push_back(file_format::SecurePiece{out_.plain.size(), &s.bytes()});
    out_.plain.resize(out_.plain.size() + static_cast<size_t>(s.len()));
    return {};
  }
  static Result<uint64_t> secret_length(const FormValue::SharedSecret& s) { return s->len(); }
  // Nothing is ever pending here; the method exists so that write_leaf can drive both writers
  // alike.
  Status flush() { return {}; }
  uint64_t len() const noexcept { return out_.plain.size(); }
  file_format::GatheredPayload& out() noexcept { return out_; }

 private:
  file_format::GatheredPayload out_;
};

// Returns early with the bare error, so a Status can be checked inside a function that returns
// another Result type.
#define FORM_TRY(expr)                                                \
  do {                                                                \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

template <class W>
Status write_definition(W& w, const FormDefinition& d) {
  FORM_TRY(w.text(d.type_id.text()));
  FORM_TRY(w.text(d.alias));
  w.u32(d.revision);
  FORM_TRY(w.text(d.name));
  // The marker announces a description. read_definition also accepts a definition without it,
  // where the field count follows the name directly, and leaves the description empty.
  w.u16(kFormDescriptionMarker);
  FORM_TRY(w.text(d.description));
  w.u32(static_cast<uint32_t>(d.fields.size()));
  for (const auto& f : d.fields) {
    FORM_TRY(w.text(f.id));
    FORM_TRY(w.text(f.label));
    // Kinds are stored one higher than their number, so kind 0 becomes byte 1 and a zero byte is
    // refused by read_kind.
    w.u8(static_cast<uint8_t>(static_cast<uint8_t>(f.kind) + 1));
    w.u8(f.required ? 1 : 0);
  }
  return {};
}

template <class W>
Status write_record(W& w, const FormRecord& r) {
  FORM_TRY(w.text(r.path.view()));
  FORM_TRY(w.text(r.name));
  FORM_TRY(w.text(r.type_id.text()));
  FORM_TRY(w.text(r.alias));
  w.u32(r.revision);
  w.u32(static_cast<uint32_t>(r.values.size()));
  for (const auto& v : r.values) {
    FORM_TRY(w.text(v.id));
    FORM_TRY(w.text(v.label));
    w.u8(static_cast<uint8_t>(static_cast<uint8_t>(v.kind) + 1));
    if (const std::string* plain = v.value.plain_text()) {
      w.u8(kFormPlainValue);
      FORM_TRY(w.text(*plain));
    } else {
      // A value that has no plain text is taken to be a secret, so the pointer is dereferenced
      // without a check.
      const auto& secret = *v.value.secret_value();
      auto len = W::secret_length(secret);
      if (!len) return std::unexpected(len.error());
      w.u8(kFormSecretValue);
      // Secrets carry a 32-bit length, where texts have 16 bits; kMaxFormTreeText therefore does
      // not apply to them.
      w.u32(static_cast<uint32_t>(*len));
      FORM_TRY(w.secret(*secret));
    }
  }
  return {};
}

// Bounded reads over a leaf; every overrun and every text that is not UTF-8 is CorruptRecord.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> node, size_t pos) : node_(node), pos_(pos) {}

  Result<uint8_t> u8() {
    if (left() < 1) return std::unexpected(Error::corrupt_record());
    return node_[pos_++];
  }
  Result<uint16_t> u16() {
    if (left() < 2) return std::unexpected(Error::corrupt_record());
    uint16_t v = crypto::load_u16(node_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<uint16_t> peek_u16() const noexcept {
    if (left() < 2) return std::nullopt;
    return crypto::load_u16(node_.data() + pos_);
  }
  Result<uint32_t> u32() {
    if (left() < 4) return std::unexpected(Error::corrupt_record());
    uint32_t v = crypto::load_u32(node_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // The returned view points into the node, so it is valid only while the node's bytes are;
  // callers copy what they keep.
  Result<std::string_view> string() {
    auto len = u16();
    if (!len) return std::unexpected(len.error());
    if (left() < *len) return std::unexpected(Error::corrupt_record());
    auto b = node_.subspan(pos_, *len);
    pos_ += *len;
    if (!page_api::is_utf8(b)) return std::unexpected(Error::corrupt_record());
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  size_t left() const noexcept { return node_.size() - pos_; }
  size_t pos() const noexcept { return pos_; }
  // Does no bounds check: the caller must have made sure that n bytes are left, since left() would
  // wrap around once the position passed the end.
  void skip(size_t n) noexcept { pos_ += n; }

 private:
  std::span<const uint8_t> node_;
  size_t pos_;
};

// Expands to several statements and declares var in the current scope, so it needs a braced block
// and a name not yet used there.
#define READ(var, expr)                                  \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<FormFieldKind> read_kind(Reader& r) {
  READ(b, r.u8());
  if (b < 1 || b > model::kFormFieldKindCount) return std::unexpected(Error::corrupt_record());
  return *model::form_field_kind_from_number(static_cast<uint8_t>(b - 1));
}

Result<uint32_t> read_revision(Reader& r) {
  READ(revision, r.u32());
  if (revision == 0) return std::unexpected(Error::corrupt_record());
  return revision;
}

Result<FormDefinition> read_definition(Reader& r) {
  READ(type_text, r.string());
  READ(type_id, model::FormTypeId::create(type_text));
  READ(alias_text, r.string());
  READ(alias, model::validate_identifier(alias_text, "form alias"));
  READ(revision, read_revision(r));
  READ(name, r.string());
  FORM_TRY(model::validate_text(name, "form name"));
  std::string description;
  if (r.peek_u16() == kFormDescriptionMarker) {
    r.skip(2);
    READ(text, r.string());
    FORM_TRY(model::validate_text(text, "form description"));
    description.assign(text);
  }
  READ(field_count, r.u32());
  FormDefinition d{std::move(type_id),
                   std::move(alias),
                   std::string(name),
                   std::move(description),
                   {},
                   revision};
  // The count comes from the node and is not yet proven, so the reservation is capped by what the
  // remaining bytes could hold: with 600 bytes left, a count of four billion reserves 100 fields.
  // The loop then fails at the first read past the end.
  d.fields.reserve(std::min<size_t>(field_count, r.left() / kMinItemBytes));
  for (uint32_t i = 0; i < field_count; ++i) {
    READ(id_text, r.string());
    READ(id, model::validate_identifier(id_text, "form field id"));
    READ(label, r.string());
    FORM_TRY(model::validate_text(label, "form field label"));
    READ(kind, read_kind(r));
    READ(required, r.u8());
    // Only 0 and 1 are accepted, the two values that write_definition produces.
    if (required > 1) return std::unexpected(Error::corrupt_record());
    d.fields.push_back({std::move(id), std::string(label), kind, required == 1});
  }
  return d;
}

Result<ParsedFormRecord> read_record(Reader& r) {
  READ(path_text, r.string());
  READ(path, model::TarnelPath::from_api(path_text, true));
  READ(name_text, r.string());
  READ(name, model::validate_form_record_name(name_text));
  READ(type_text, r.string());
  READ(type_id, model::FormTypeId::create(type_text));
  READ(alias_text, r.string());
  READ(alias, model::validate_identifier(alias_text, "form alias"));
  READ(revision, read_revision(r));
  READ(value_count, r.u32());
  ParsedFormRecord rec{std::move(path),  std::move(name), std::move(type_id),
                       std::move(alias), revision,        {}};
  rec.values.reserve(std::min<size_t>(value_count, r.left() / kMinItemBytes));
  for (uint32_t i = 0; i < value_count; ++i) {
    ParsedFormFieldValue v;
    READ(id_text, r.string());
    READ(id, model::validate_identifier(id_text, "form field id"));
    READ(label, r.string());
    FORM_TRY(model::validate_text(label, "form field label"));
    READ(kind, read_kind(r));
    READ(tag, r.u8());
    v.id = std::move(id);
    v.label.assign(label);
    v.kind = kind;
    if (tag == kFormPlainValue) {
      READ(text, r.string());
      v.plain.assign(text);
    } else if (tag == kFormSecretValue) {
      READ(len, r.u32());
      // This check is what permits the unchecked skip below.
      if (r.left() < len) return std::unexpected(Error::corrupt_record());
      v.secret = true;
      // Only the place of the secret is noted, counted from the start of the node, because the
      // reader's position is. decode_form_node_secure uses it unchanged as a range of the payload.
      v.secret_offset = r.pos();
      v.secret_length = len;
      r.skip(len);
    } else {
      return std::unexpected(Error::corrupt_record());
    }
    rec.values.push_back(std::move(v));
  }
  return rec;
}

bool all_digits(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Type id T at revision 7 gives "d/T/0000000007". Revision 10 ends in "0000000010" and so sorts
// after it, which unpadded digits would not do.
std::string definition_key(const model::FormTypeId& type_id, uint32_t revision) {
  char digits[kRevisionDigits + 1];
  std::snprintf(digits, sizeof digits, "%010u", revision);
  return "d/" + type_id.text() + "/" + digits;
}

// The leading "r" sorts after the "d" of definition keys, so in a tree the records follow all
// definitions.
std::string record_key(const model::TarnelPath& path) {
  return "r" + path.text();
}

// Checks keys of leaves and of internal nodes alike. A definition key is split at the first slash
// after "d/", and what follows must be exactly ten digits; a record key is "r" followed by a path
// that TarnelPath accepts.
Status validate_form_tree_key(std::string_view key) {
  if (key.empty()) return std::unexpected(Error::corrupt_record());
  if (key.starts_with("d/")) {
    std::string_view rest = key.substr(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      // The type id is checked first, so a malformed id names its own fault.
      if (auto id = model::FormTypeId::create(rest); !id) return std::unexpected(id.error());
      return std::unexpected(Error::corrupt_record());
    }
    if (auto id = model::FormTypeId::create(rest.substr(0, slash)); !id) {
      return std::unexpected(id.error());
    }
    std::string_view digits = rest.substr(slash + 1);
    if (digits.size() != kRevisionDigits || !all_digits(digits)) {
      return std::unexpected(Error::corrupt_record());
    }
    return {};
  }
  if (key.front() == 'r') {
    if (auto path = model::TarnelPath::from_api(key.substr(1), true); !path) {
      return std::unexpected(path.error());
    }
    return {};
  }
  return std::unexpected(Error::corrupt_record());
}

std::vector<FormEntry> form_entries_from_maps(
    const std::map<std::string, FormDefinition>& definitions,
    const std::map<model::TarnelPath, FormRecord>& records) {
  std::vector<FormEntry> out;
  out.reserve(definitions.size() + records.size());
  // Both maps are in key order already: merge them, a definition first on equal keys.
  auto d = definitions.begin();
  auto r = records.begin();
  // The key of the record that r points at, kept so that it is built once per record and not at
  // each comparison.
  std::string next_record;
  if (r != records.end()) next_record = record_key(r->first);
  while (d != definitions.end() || r != records.end()) {
    if (r == records.end() || (d != definitions.end() && !(next_record < d->first))) {
      out.push_back(FormEntry{d->first, d->second});
      ++d;
    } else {
      // The key is moved out here and refilled only if another record follows. With none left, the
      // loop tests for the end of the records before comparing, so the emptied string is not
      // looked at.
      out.push_back(FormEntry{std::move(next_record), r->second});
      if (++r != records.end()) next_record = record_key(r->first);
    }
  }
  return out;
}

// Must equal what write_leaf emits for the entry, byte for byte. For a definition with a 17-byte
// key, type id, alias and name of 4, 3 and 5 bytes, no description and one field with a 2-byte id
// and 4-byte label: 17 + 3, plus 18 + 12, plus 2 + 4 + 6, makes 62.
uint64_t form_entry_encoded_len(const FormEntry& entry) {
  // The key's 2-byte length and the entry kind byte.
  uint64_t n = entry.key.size() + 3;
  if (const auto* d = std::get_if<FormDefinition>(&entry.value)) {
    n += kDefinitionFixed + texts_len({d->type_id.text(), d->alias, d->name, d->description});
    for (const auto& f : d->fields)
      n += f.id.size() + f.label.size() + kItemFixed;
    return n;
  }
  const auto& r = std::get<FormRecord>(entry.value);
  n += kRecordFixed + texts_len({r.path.view(), r.name, r.type_id.text(), r.alias});
  for (const auto& v : r.values) {
    n += v.id.size() + v.label.size() + kItemFixed;
    if (const std::string* plain = v.value.plain_text()) {
      n += plain->size() + 2;
    } else {
      auto len = secret_len(*v.value.secret_value());
      // The return type has no room for an error, so a secret that cannot be read is reported as
      // this special size.
      if (!len) return kUnreadableSecretSize;
      n += *len + 4;
    }
  }
  return n;
}

// Tests an entry by the limits the writers apply, without encoding it. Text lengths come first,
// then the total size, which is the one bound on secrets here.
Status check_form_entry_storable(const FormEntry& entry) {
  auto fits = [](std::string_view t) { return t.size() <= kMaxFormTreeText; };
  bool ok = fits(entry.key);
  if (const auto* d = std::get_if<FormDefinition>(&entry.value)) {
    ok = ok && fits(d->type_id.text()) && fits(d->alias) && fits(d->name) && fits(d->description);
    for (const auto& f : d->fields)
      ok = ok && fits(f.id) && fits(f.label);
  } else {
    const auto& r = std::get<FormRecord>(entry.value);
    ok = ok && fits(r.path.view()) && fits(r.name) && fits(r.type_id.text()) && fits(r.alias);
    for (const auto& v : r.values) {
      ok = ok && fits(v.id) && fits(v.label);
      if (const std::string* plain = v.value.plain_text()) ok = ok && fits(*plain);
    }
  }
  if (!ok) return std::unexpected(text_too_long());
  // The same base that form_leaf_groups sets aside, so the entry is measured against the room of a
  // leaf that holds nothing else.
  if (form_entry_encoded_len(entry) > kMaxNodeSize - kGroupBase) {
    return std::unexpected(Error::security_limit("form entry exceeds maximum page size"));
  }
  return {};
}

// The groups are views into entries, which must stay alive and unchanged while they are used.
Result<std::vector<std::span<const FormEntry>>> form_leaf_groups(
    std::span<const FormEntry> entries) {
  return group_by_encoded_size(entries, form_entry_encoded_len, kGroupBase, "form entry");
}

namespace {

// Expects the entries in strictly ascending key order and does not check it;
// decode_form_leaf_metadata refuses a leaf in any other order.
template <class W>
Status write_leaf(W& w, std::span<const FormEntry> entries) {
  w.u8(kNodeVersion);
  w.u8(kLeafNode);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const FormEntry& e : entries) {
    FORM_TRY(w.text(e.key));
    if (const auto* d = std::get_if<FormDefinition>(&e.value)) {
      w.u8(kFormDefinitionEntry);
      FORM_TRY(write_definition(w, *d));
    } else {
      w.u8(kFormRecordEntry);
      FORM_TRY(write_record(w, std::get<FormRecord>(e.value)));
    }
  }
  // Fixed bytes after the last secret are still pending in LeafWriter; without this they would be
  // missing from both the leaf and the length checked next.
  FORM_TRY(w.flush());
  if (w.len() > kMaxNodeSize) return std::unexpected(leaf_too_large());
  return {};
}

}  // namespace

Result<page_api::SecureVec> encode_form_leaf_secure(std::span<const FormEntry> entries) {
  LeafWriter w;
  FORM_TRY(write_leaf(w, entries));
  return std::move(w.out());
}

// The payload points at the secrets inside entries, so they must live until it has been sealed.
Result<file_format::GatheredPayload> lay_out_form_leaf(std::span<const FormEntry> entries) {
  GatheredLeafWriter w;
  FORM_TRY(write_leaf(w, entries));
  return std::move(w.out());
}

// Reads everything but the secrets' bytes, which it leaves as offsets and lengths. The texts are
// copied, so the result outlives the access to the node. The version and type bytes are skipped
// here; decode_form_node_secure has checked them by then.
Result<std::vector<ParsedFormEntry>> decode_form_leaf_metadata(std::span<const uint8_t> node) {
  if (node.size() < kFormLeafHeader) return std::unexpected(Error::corrupt_record());
  Reader r(node, 2);
  READ(count, r.u32());
  std::vector<ParsedFormEntry> out;
  // Key length, a key byte and the kind: the least an entry takes.
  out.reserve(std::min<size_t>(count, r.left() / 4));
  for (uint32_t i = 0; i < count; ++i) {
    READ(key, r.string());
    FORM_TRY(validate_form_tree_key(key));
    READ(kind, r.u8());
    if (kind == kFormDefinitionEntry) {
      READ(d, read_definition(r));
      out.push_back(ParsedFormEntry{std::string(key), std::move(d)});
    } else if (kind == kFormRecordEntry) {
      READ(rec, read_record(r));
      out.push_back(ParsedFormEntry{std::string(key), std::move(rec)});
    } else {
      return std::unexpected(Error::corrupt_record());
    }
  }
  // Bytes beyond the counted entries make the leaf corrupt, so the count and the contents must
  // agree exactly.
  if (r.left() != 0) return std::unexpected(Error::corrupt_record());
  for (size_t i = 1; i < out.size(); ++i) {
    // Strictly ascending, so a repeated key is refused as well as a misplaced one.
    if (!(out[i - 1].key < out[i].key)) return std::unexpected(Error::corrupt_record());
  }
  return out;
}

// Works in two passes for a leaf: the first parses under a read access to the payload, the second
// gives each secret a buffer of its own and builds the final entries. An internal node is finished
// after the first.
Result<FormNode> decode_form_node_secure(const page_api::SecureVec& payload) {
  using Parsed = std::variant<std::vector<ParsedFormEntry>, std::vector<PageTreeChild>>;
  auto parsed = payload.with_bytes([](std::span<const uint8_t> node) -> Result<Parsed> {
    if (node.size() <= 1 || node[0] != kNodeVersion) {
      return std::unexpected(Error::corrupt_record());
    }
    if (node[1] == kLeafNode) {
      READ(entries, decode_form_leaf_metadata(node));
      return Parsed(std::move(entries));
    }
    if (node[1] == kInternalNode) {
      READ(children,
           decode_page_tree_children(node.subspan(kNodeHeaderSize), validate_form_tree_key));
      return Parsed(std::move(children));
    }
    return std::unexpected(Error::corrupt_record());
  });
  // Two results are nested: the outer one fails when the payload cannot be accessed, the inner one
  // when its contents do not parse.
  if (!parsed) return std::unexpected(Error(parsed.error()));
  if (!*parsed) return std::unexpected(parsed->error());
  if (auto* children = std::get_if<std::vector<PageTreeChild>>(&**parsed)) {
    std::vector<FormChild> out;
    out.reserve(children->size());
    for (PageTreeChild& c : *children)
      out.push_back(FormChild{std::move(c.key), c.offset});
    return FormNode{std::move(out)};
  }
  // The access has ended: secrets are now cut out into buffers of their own, all at once, and
  // checked.
  std::vector<FormEntry> entries;
  auto& metadata = std::get<std::vector<ParsedFormEntry>>(**parsed);
  // Collected entry by entry and value by value; the loop that builds the records walks in the
  // same order, and next_secret depends on that.
  std::vector<page_api::ByteRange> ranges;
  for (const ParsedFormEntry& e : metadata) {
    if (const auto* p = std::get_if<ParsedFormRecord>(&e.value)) {
      for (const ParsedFormFieldValue& v : p->values) {
        if (v.secret) ranges.push_back(page_api::ByteRange{v.secret_offset, v.secret_length});
      }
    }
  }
  auto secrets = payload.try_clone_ranges(ranges);
  if (!secrets) return std::unexpected(Error(secrets.error()));
  // One read access with every new secret's pages opened at once: checking them one by one
  // would open and close their pages for each.
  std::vector<page_api::SecureAllocation> windows;
  windows.reserve(secrets->size());
  for (const page_api::SecureVec& secret : *secrets) {
    if (secret.allocation()) windows.push_back(*secret.allocation());
  }
  return page_api::read_access([&](page_api::SecureReadAccess& access) -> Result<FormNode> {
    if (auto opened = access.open_windows(windows); !opened) {
      return std::unexpected(Error(opened.error()));
    }
    // Index of the next unused clone, advanced for secret values only: for values plain, secret,
    // plain, secret the two secrets take clones 0 and 1.
    size_t next_secret = 0;
    entries.reserve(metadata.size());
    for (ParsedFormEntry& e : metadata) {
      if (auto* d = std::get_if<FormDefinition>(&e.value)) {
        entries.push_back(FormEntry{std::move(e.key), std::move(*d)});
        continue;
      }
      auto& p = std::get<ParsedFormRecord>(e.value);
      FormRecord rec{std::move(p.path),  std::move(p.name), std::move(p.type_id),
                     std::move(p.alias), p.revision,        {}};
      rec.values.reserve(p.values.size());
      for (ParsedFormFieldValue& v : p.values) {
        std::optional<FormValue> value;
        if (!v.secret) {
          value.emplace(FormValue::plain(std::move(v.plain)));
        } else {
          value.emplace(FormValue::secret(std::make_shared<const page_api::SecureString>(
              std::move((*secrets)[next_secret++]))));
        }
        // Needs the secret readable, so it runs inside the access that opened the windows; one bad
        // value fails the whole node.
        FORM_TRY(model::validate_form_value(v.kind, *value));
        rec.values.push_back({std::move(v.id), std::move(v.label), v.kind, std::move(*value)});
      }
      entries.push_back(FormEntry{std::move(e.key), std::move(rec)});
    }
    return FormNode{std::move(entries)};
  });
}

// Writes the version and type bytes, then the child list that decode_page_tree_children reads
// back. The size is checked once the node is built.
Result<page_api::ZeroizingBuffer> encode_form_internal(std::span<const FormChild> children) {
  std::vector<ChildRef> refs;
  refs.reserve(children.size());
  for (const FormChild& c : children)
    refs.push_back(ChildRef{c.first_key, c.offset});
  page_api::ZeroizingBuffer out;
  out.push_back(kNodeVersion);
  out.push_back(kInternalNode);
  append_page_tree_children(refs, out);
  if (out.size() > kMaxNodeSize) {
    return std::unexpected(Error::security_limit("form internal node exceeds maximum page size"));
  }
  return out;
}

// Follows the leftmost child down to a leaf. An internal node without children yields a shared
// empty string; otherwise the reference points into the tree and lasts as long as that leaf.
const std::string& FormTreeNode::first_key() const noexcept {
  static const std::string kNone;
  const FormTreeNode* node = this;
  while (const auto* internal = std::get_if<FormTreeInternal>(&node->value)) {
    if (internal->children.empty()) return kNone;
    node = &internal->children.front();
  }
  return std::get<FormLeaf>(node->value).first_key;
}

uint64_t FormTreeNode::page_offset() const noexcept {
  if (const FormLeaf* leaf = std::get_if<FormLeaf>(&value)) return leaf->page_offset;
  return std::get<FormTreeInternal>(value).page_offset;
}

// Appends the leaves from left to right without clearing out. The pointers refer to nodes of this
// tree and dangle once it is changed or destroyed.
void FormTreeNode::collect_leaves(std::vector<const FormLeaf*>& out) const {
  if (const FormLeaf* leaf = std::get_if<FormLeaf>(&value)) {
    out.push_back(leaf);
    return;
  }
  const auto& internal = std::get<FormTreeInternal>(value);
  for (const FormTreeNode& child : internal.children) {
    child.collect_leaves(out);
  }
}

// Adds each internal node before those below it; a leaf contributes nothing, so calling this on a
// tree of a single leaf leaves out as it was.
void FormTreeNode::collect_internal_offsets(std::vector<uint64_t>& out) const {
  const auto* internal = std::get_if<FormTreeInternal>(&value);
  if (internal == nullptr) return;
  out.push_back(internal->page_offset);
  for (const FormTreeNode& child : internal->children) {
    child.collect_internal_offsets(out);
  }
}

}  // namespace tarnel::toc
