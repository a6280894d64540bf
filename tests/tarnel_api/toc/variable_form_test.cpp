/*
 * Checks how variables and forms become tree leaves and come back, with secrets laid out just as
 * plain values are. Maps turn into entries sorted by key, entries are grouped or encoded, and the
 * secure decoders return them. For sealing, the lay_out functions give an image with zeroed holes
 * and a list of secrets with their offsets; tests fill the holes and compare the result with the
 * encoded leaf. Malformed input comes from leaf() or from edits to encoded bytes. Size tests sit
 * exactly on kMaxNodeSize and one byte above it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tarnel_api/toc/form_btree.h"
#include "tarnel_api/toc/variable_btree.h"

namespace tarnel::toc {
namespace {

using model::VariableName;

// The text goes into a SecureString, which the value holds through a shared pointer.
VariableValue secret(std::string_view text) {
  return VariableValue::secret(std::make_shared<const page_api::SecureString>(
      page_api::SecureString::try_from_slice(text).value()));
}

// Reads plain and secret values alike, so tests can compare them without asking which kind they
// hold.
std::string text_of(const VariableValue& v) {
  return v.with_plaintext([](std::string_view t) { return std::string(t); }).value();
}

// The ordinary encoding, used as the reference for the secure one; it takes secret entries too.
std::vector<uint8_t> plain(std::vector<VariableEntry> entries) {
  auto b = encode_variable_leaf(entries).value();
  return {b.span().begin(), b.span().end()};
}

// The decoder accepts its input only as a SecureVec, so raw test bytes are put into one first.
Result<VariableNode> decode(std::span<const uint8_t> bytes) {
  return decode_variable_node_secure(page_api::SecureVec::try_from_slice(bytes).value());
}

TEST(VariableTree, PlainAndSecretEntriesRoundTripInSeparateLeaves) {
  std::map<VariableName, VariableValue> map;
  map.emplace(VariableName::create("/b").value(), VariableValue::normal("plain b"));
  map.emplace(VariableName::create("/a").value(), secret("secret a"));
  auto entries = variable_entries_from_map(map);
  ASSERT_EQ(entries.size(), 2u);
  // The order follows the internal name, not the variable's own: /a comes after /b because .plain
  // sorts before .secret.
  EXPECT_EQ(entries[0].internal_name, ".plain//b");
  EXPECT_EQ(entries[1].internal_name, ".secret//a");
  auto groups = variable_leaf_groups(entries).value();
  // Two entries this small would fit one leaf, but plain and secret values are kept in leaves of
  // their own.
  ASSERT_EQ(groups.size(), 2u);

  for (auto group : groups) {
    auto node = encode_variable_leaf_secure(group).value();
    auto decoded = decode_variable_node_secure(node).value();
    ASSERT_EQ(decoded.entries()->size(), 1u);
    const auto& [name, value] = decoded.entries()->front();
    EXPECT_EQ(value.is_secret(), group[0].value.is_secret());
    EXPECT_EQ(text_of(value), text_of(group[0].value));
    // Decoding takes off the .plain/ or .secret/ prefix and gives the variable's own name.
    EXPECT_EQ(name.text(), group[0].value.is_secret() ? "/a" : "/b");
  }
  // An empty leaf is its header alone: version 1, kind 1 and a four-byte count of zero.
  EXPECT_EQ(plain({}), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(decode(plain({})).value().entries()->empty());
}

// The secure encoding gathers the bytes around each secret; it must lay them out exactly as
// the ordinary encoding does.
TEST(VariableTree, SecureLeavesHoldTheSameBytesAsOrdinaryOnes) {
  // The last run begins with an empty secret and ends in a secret, so one piece has no bytes and
  // another has nothing after it.
  const std::vector<std::vector<VariableEntry>> leaves = {
      {},
      {{".plain//a", VariableValue::normal("one")}, {".plain//b", VariableValue::normal("")}},
      {{".secret//a", secret("first")}},
      {{".secret//a", secret("")}, {".secret//b", secret("x")}, {".secret//c", secret("last one")}},
  };
  for (size_t i = 0; i < leaves.size(); ++i) {
    auto node = encode_variable_leaf_secure(leaves[i]).value();
    auto bytes = node.with_bytes([](std::span<const uint8_t> b) {
                       return std::vector<uint8_t>(b.begin(), b.end());
                     })
                     .value();
    EXPECT_EQ(bytes, plain(leaves[i])) << "leaf " << i;
    // Laid out for sealing: the same bytes once every secret is put in its place.
    auto laid_out = lay_out_variable_leaf(leaves[i]).value();
    std::vector<uint8_t> filled(laid_out.plain.span().begin(), laid_out.plain.span().end());
    for (const auto& piece : laid_out.secrets) {
      // The image must hold zeros where a secret belongs, so that the secret itself is not in the
      // ordinary part of the layout.
      const auto hole = laid_out.plain.span().subspan(piece.offset, piece.bytes->len());
      EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](uint8_t b) { return b == 0; }));
      ASSERT_TRUE(piece.bytes->with_bytes([&](std::span<const uint8_t> b) {
        std::copy(b.begin(), b.end(), filled.begin() + static_cast<std::ptrdiff_t>(piece.offset));
      }));
    }
    EXPECT_EQ(filled, plain(leaves[i])) << "leaf " << i;
    // An empty secret still counts as a piece, of length 0.
    size_t secrets = 0;
    for (const auto& e : leaves[i])
      secrets += e.value.is_secret() ? 1 : 0;
    EXPECT_EQ(laid_out.secrets.size(), secrets) << "leaf " << i;
  }
}

// Writes a variable leaf by hand: version 1, kind 1 and a four-byte count, then for each item a
// two-byte name length, the name, the tag (0 plain, 1 secret), a four-byte little-endian value
// length and the value. The count and the name length fill only their low byte, so both must stay
// below 256.
std::vector<uint8_t> leaf(std::vector<std::tuple<std::string, uint8_t, std::string>> items) {
  std::vector<uint8_t> b = {1, 1, static_cast<uint8_t>(items.size()), 0, 0, 0};
  for (auto& [name, tag, value] : items) {
    b.push_back(static_cast<uint8_t>(name.size()));
    b.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(tag);
    uint32_t len = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    b.insert(b.end(), value.begin(), value.end());
  }
  return b;
}

TEST(VariableTree, LeafChecks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Holds no value when the bytes must decode.
    std::optional<ErrorKind> error;
  };
  // A well-formed leaf with one byte after the last entry it declares.
  std::vector<uint8_t> spare = leaf({{".plain//a", 0, "x"}});
  spare.push_back(0);
  // The tag must agree with the name's prefix, names must rise, and the count must use up the
  // bytes exactly. .plain//a comes before .plain//ab because a string sorts before its own
  // extensions. .plain/1a leaves the name 1a, without a leading slash. The value with a NUL is
  // given its length, 3, as the string would otherwise end after the first letter.
  const Case cases[] = {
      {"plain with tag 1", leaf({{".plain//x", 1, "v"}}), ErrorKind::CorruptRecord},
      {"secret with tag 0", leaf({{".secret//x", 0, "v"}}), ErrorKind::CorruptRecord},
      {"decreasing", leaf({{".plain//b", 0, ""}, {".plain//a", 0, ""}}), ErrorKind::CorruptRecord},
      {"increasing", leaf({{".plain//a", 0, ""}, {".plain//ab", 0, ""}}), std::nullopt},
      {"count 1 in 6 bytes", {1, 1, 1, 0, 0, 0}, ErrorKind::CorruptRecord},
      {"spare byte", spare, ErrorKind::CorruptRecord},
      {"NUL in value", leaf({{".plain//x", 0, std::string("a\0b", 3)}}), ErrorKind::InvalidInput},
      {"tab, line feed, carriage return", leaf({{".plain//x", 0, "a\tb\nc\r"}}), std::nullopt},
      {"bad name", leaf({{".plain/1a", 0, ""}}), ErrorKind::InvalidPath},
      {"version 2", {2, 1, 0, 0, 0, 0}, ErrorKind::CorruptRecord},
      {"kind 3", {1, 3, 0, 0, 0, 0}, ErrorKind::CorruptRecord},
      {"empty", {}, ErrorKind::CorruptRecord},
  };
  for (const Case& c : cases) {
    auto r = decode(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    }
  }
  // A name without a prefix is accepted, and then the tag alone makes the value secret.
  auto bare = decode(leaf({{"/x", 1, "hidden"}})).value();
  EXPECT_TRUE(bare.entries()->front().second.is_secret());
  EXPECT_TRUE(validate_internal_variable_name(".plain//a"));
  EXPECT_TRUE(validate_internal_variable_name("/a"));
  EXPECT_EQ(validate_internal_variable_name(".plain/1a").error().kind(), ErrorKind::InvalidPath);
}

// The storable limit counts name and value together. A leaf with one entry adds 13 bytes to them:
// 6 of header, 2 of name length, 1 of tag and 4 of value length. With extra 0 the leaf is exactly
// kMaxNodeSize; with extra 1 the fit check, the grouping and the encoder all turn it down.
TEST(VariableTree, EntryLimitIsTheLeafLimit) {
  const std::string name = ".plain//v";
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    std::vector<VariableEntry> entries = {
        {name,
         VariableValue::normal(std::string(kMaxStorableVariableBytes - name.size() + extra, 'x'))}};
    EXPECT_EQ(variable_fits_leaf(name.size(), entries[0].value.normal_text()->size()), extra == 0);
    auto groups = variable_leaf_groups(entries);
    auto node = encode_variable_leaf_secure(entries);
    if (extra == 0) {
      EXPECT_EQ(node.value().len(), kMaxNodeSize);
      EXPECT_TRUE(groups);
    } else {
      // Grouping reports the entry and encoding reports the leaf, so the two texts differ for the
      // same input.
      EXPECT_EQ(groups.error(), Error::security_limit("variable entry exceeds maximum page size"));
      EXPECT_EQ(node.error(), Error::security_limit("variable leaf exceeds maximum page size"));
    }
  }
}

// The last field is a number that is not required. A leaf that ends with this definition therefore
// ends in the kind byte 8 and a 0, the two bytes that the form LeafChecks test edits.
model::FormDefinition definition(uint32_t revision) {
  model::FormDefinition d{model::FormTypeId::create("0123abcd-0000-4000-8000-00000000cafe").value(),
                          "login",
                          "Login",
                          "",
                          {},
                          revision};
  d.fields.push_back({"user", "User", model::FormFieldKind::Text, true});
  d.fields.push_back({"password", "Password", model::FormFieldKind::Secret, false});
  d.fields.push_back({"pin", "PIN", model::FormFieldKind::Number, false});
  return d;
}

// Holds an empty plain value and one secret. The type id and the revision are those of
// definition(1), though the values leave out its pin field.
model::FormRecord record(std::string_view path, std::string_view secret_text) {
  model::FormRecord r{model::TarnelPath::from_api(path, true).value(),
                      "Mail",
                      definition(1).type_id,
                      "login",
                      1,
                      {}};
  r.values.push_back({"user", "User", model::FormFieldKind::Text, model::FormValue::plain("")});
  r.values.push_back({"password", "Password", model::FormFieldKind::Secret,
                      model::FormValue::secret(std::make_shared<const page_api::SecureString>(
                          page_api::SecureString::try_from_slice(secret_text).value()))});
  return r;
}

TEST(FormTree, KeysAndRoundTrip) {
  auto type = definition(1).type_id;
  // The revision is padded to ten digits, the length of the largest uint32_t, so that keys sort as
  // text in revision order. Without the padding, 10 would sort before 2.
  EXPECT_EQ(definition_key(type, 1), "d/" + type.text() + "/0000000001");
  EXPECT_EQ(definition_key(type, 4294967295u), "d/" + type.text() + "/4294967295");
  auto p = model::TarnelPath::from_api("/a", true).value();
  EXPECT_EQ(record_key(p), "r/a");

  std::map<std::string, model::FormDefinition> defs = {{definition_key(type, 2), definition(2)},
                                                       {definition_key(type, 1), definition(1)}};
  std::map<model::TarnelPath, model::FormRecord> records;
  records.emplace(p, record("/a", "hunter2"));
  // Keys under d/ sort before keys under r/, so the definitions of revisions 1 and 2 come first
  // and the record is last.
  auto entries = form_entries_from_maps(defs, records);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].key, "r/a");
  for (const FormEntry& e : entries) {
    // The entry length plus kGroupBase must be the exact size of a leaf with that one entry;
    // LeafLimit builds on this sum.
    EXPECT_EQ(form_entry_encoded_len(e) + kGroupBase,
              encode_form_leaf_secure(std::span(&e, 1)).value().len());
  }
  auto node = encode_form_leaf_secure(entries).value();
  // Laid out for sealing: the same bytes once the secret is put in its place.
  {
    auto laid_out = lay_out_form_leaf(entries).value();
    // The definitions have a field of kind Secret but hold no value for it, so the record's
    // password is the only secret here.
    ASSERT_EQ(laid_out.secrets.size(), 1u);
    std::vector<uint8_t> filled(laid_out.plain.span().begin(), laid_out.plain.span().end());
    const auto& piece = laid_out.secrets.front();
    ASSERT_TRUE(piece.bytes->with_bytes([&](std::span<const uint8_t> b) {
      std::copy(b.begin(), b.end(), filled.begin() + static_cast<std::ptrdiff_t>(piece.offset));
    }));
    auto encoded = node.with_bytes([](std::span<const uint8_t> b) {
                         return std::vector<uint8_t>(b.begin(), b.end());
                       })
                       .value();
    EXPECT_EQ(filled, encoded);
  }
  auto decoded = decode_form_node_secure(node).value();
  ASSERT_EQ(decoded.entries()->size(), 3u);
  const auto& rec = std::get<model::FormRecord>(decoded.entries()->at(2).value);
  EXPECT_EQ(rec.path, p);
  auto secret_text = (*rec.values[1].value.secret_value())->with_text([](std::string_view t) {
    return std::string(t);
  });
  EXPECT_EQ(secret_text.value(), "hunter2");
  const auto& def = std::get<model::FormDefinition>(decoded.entries()->at(0).value);
  EXPECT_EQ(def.fields[2].kind, model::FormFieldKind::Number);
  EXPECT_EQ(def.revision, 1u);

  // A leaf without entries has no key to give and answers with an empty string instead of failing.
  FormTreeNode empty{FormLeaf{}};
  EXPECT_EQ(empty.first_key(), "");
}

TEST(FormTree, LeafChecks) {
  auto type = definition(1).type_id;
  std::vector<FormEntry> one = {{definition_key(type, 1), definition(1)}};
  auto node = encode_form_leaf_secure(one).value();
  std::vector<uint8_t> bytes = node.with_bytes([](std::span<const uint8_t> b) {
                                     return std::vector<uint8_t>(b.begin(), b.end());
                                   })
                                   .value();
  auto decode_bytes = [](const std::vector<uint8_t>& b) {
    return decode_form_node_secure(page_api::SecureVec::try_from_slice(b).value());
  };
  ASSERT_TRUE(decode_bytes(bytes));
  // The number kind is stored as 8, then the required byte, at the very end.
  EXPECT_EQ(bytes[bytes.size() - 2], 8);
  // Returns a copy with one byte changed, counted from the end: 1 is the required byte and 2 is
  // the kind.
  auto with = [&](size_t from_end, uint8_t value) {
    auto b = bytes;
    b[b.size() - from_end] = value;
    return b;
  };
  auto spare = bytes;
  spare.push_back(0);
  // Kinds 0 and 9 lie on either side of the valid range, and the required byte may be only 0 or 1.
  for (const auto& bad : {with(2, 0), with(2, 9), with(1, 2), spare}) {
    auto r = decode_bytes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  }
  // Repeated keys are refused.
  std::vector<FormEntry> twice = {one[0], one[0]};
  // The encoder writes the repeated key without an error; the check is made on decoding.
  auto r = decode_form_node_secure(encode_form_leaf_secure(twice).value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
}

TEST(FormTree, LeafLimit) {
  auto type = definition(1).type_id;
  model::FormDefinition d = definition(1);
  d.fields.clear();
  FormEntry e{definition_key(type, 1), d};
  // The size of the leaf while the definition has no fields. The rest, up to the limit, is filled
  // below.
  uint64_t base = form_entry_encoded_len(e) + kGroupBase;
  // Fill with fields of up to 60,000-byte labels until exactly the limit.
  uint64_t room = kMaxNodeSize - base;
  // Refers to the fields inside e, so what is added here counts in the later calls on e.
  auto& fields = std::get<model::FormDefinition>(e.value).fields;
  for (int i = 0; room > 0; ++i) {
    // A field takes its label and 8 bytes here (a two-byte id, two lengths, kind, required).
    uint64_t label = std::min<uint64_t>(room - 8, 60000);
    // A rest of 1 to 7 bytes could not hold another field, and room - 8 would wrap around on the
    // next pass. Giving up 8 label bytes avoids that. With room 60011, a label of 60000 would
    // leave 3 bytes; 59992 leaves 11, which the next field fills with a label of 3.
    if (room - (label + 8) > 0 && room - (label + 8) < 8) label -= 8;
    fields.push_back(
        {"f" + std::to_string(i), std::string(label, 'l'), model::FormFieldKind::Text, false});
    room -= label + 8;
  }
  // Confirms the sum of 8 bytes for each field, which holds while the number in the id has one
  // digit.
  ASSERT_EQ(form_entry_encoded_len(e) + kGroupBase, kMaxNodeSize);
  EXPECT_EQ(encode_form_leaf_secure(std::span(&e, 1)).value().len(), kMaxNodeSize);
  EXPECT_TRUE(check_form_entry_storable(e));
  // One more label byte puts the leaf one byte above the limit.
  fields.back().label += "l";
  EXPECT_EQ(encode_form_leaf_secure(std::span(&e, 1)).error(),
            Error::security_limit("form leaf exceeds maximum page size"));
  EXPECT_FALSE(check_form_entry_storable(e));
}

}  // namespace
}  // namespace tarnel::toc
