// The variable operations of a handle and the loading of its variable tree.
#include "tarnel_api/tarnel/variables.h"

#include <algorithm>
#include <string>
#include <utility>

#include "page_api/secure_access.h"
#include "page_api/secure_string.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/model/security.h"
#include "tarnel_api/tarnel/secure_tree_pages.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

using model::VariableName;
using model::VariableSensitivity;
using toc::VariableValue;

// Keeps the variables as a map in memory, loaded from the tree on first use, and records which
// tree keys each change touches. Every change first checks its input and loads the map, then marks
// the keys through touch, and only then alters the map. A key is the kind, plain or secret,
// together with the name, so a variable that changes kind has two keys to mark. The commit reads
// these marks to choose the leaves to rewrite; save_for_commit and restore let the marks and the
// tree's shape be put back afterwards.
constexpr uint8_t kLeafKind = static_cast<uint8_t>(file_format::ObjectKind::VariableLeaf);
constexpr uint8_t kInternalKind = static_cast<uint8_t>(file_format::ObjectKind::VariableInternal);

// A value must fit one leaf with its name: refused when set, so that no commit can fail on it.
Status check_fits_leaf(bool secret, const VariableName& name, uint64_t value_len) {
  // The stored key carries a prefix for its kind, so the prefix counts towards the size just as
  // entries_between will write it.
  const uint64_t key_len =
      (secret ? toc::kSecretPrefix.size() : toc::kPlainPrefix.size()) + name.text().size();
  if (!toc::variable_fits_leaf(key_len, value_len)) {
    return std::unexpected(Error::security_limit("variable entry exceeds maximum page size"));
  }
  return {};
}

Status check_plain_value(const VariableName& name, std::string_view value) {
  if (auto ok = model::validate_variable_value_ref(value); !ok) return ok;
  return check_fits_leaf(false, name, value.size());
}

// The secret is checked where it lies, inside the read access.
Status check_secret_value(const VariableName& name, const page_api::SecureString& value) {
  // Two results are nested here: the outer one says whether the secret could be read, the inner
  // one whether it passed the checks.
  auto checked = value.bytes().with_bytes([&](std::span<const uint8_t> bytes) -> Status {
    // The bytes are viewed as text only after they have proved to be UTF-8.
    if (!page_api::is_utf8(bytes)) return std::unexpected(Error(page_api::Error::InvalidUtf8));
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ok = model::validate_variable_value_ref(text); !ok) return ok;
    return check_fits_leaf(true, name, bytes.size());
  });
  if (!checked) return std::unexpected(Error(checked.error()));
  return *checked;
}

Status check_value(const VariableName& name, const VariableValue& value) {
  if (const std::string* text = value.normal_text()) return check_plain_value(name, *text);
  return check_secret_value(name, **value.secret_value());
}

VariableSensitivity sensitivity_of(const VariableValue& v) noexcept {
  return v.is_secret() ? VariableSensitivity::Secret : VariableSensitivity::Normal;
}

// Reads the tree into a map and keeps its shape. The shape is reusable when its keys are in
// strictly increasing order from leaf to leaf and every child key is its subtree's first key:
// what this writer produces, and what its leaf-by-leaf rewrite relies on.
class TreeLoader {
 public:
  explicit TreeLoader(const SecureTreePages& pages) : pages_(pages) {}

  // Walks depth first, left to right, so one loader sees all keys in tree order. An irregular
  // shape is no error: the variables still load, and only reusable is lost, which makes the next
  // commit write the whole tree anew.
  Result<VariableNodeRef> load(uint64_t offset, int depth) {
    auto node = pages_.read_node(offset, depth, kLeafKind, kInternalKind);
    if (!node) return std::unexpected(node.error());
    auto decoded = toc::decode_variable_node_secure(*node->object().payload.secure_bytes());
    if (!decoded) return std::unexpected(decoded.error());
    // The page stays in the cache for the next reader; this one needs it no longer.
    node->page.reset();

    VariableNodeRef ref;
    ref.offset = offset;
    // Every node is recorded, internal ones too, for the slot check that follows the walk.
    offsets.push_back(offset);
    if (auto* entries = std::get_if<0>(&decoded->value)) {
      for (auto& [name, value] : *entries) {
        VariableKey key{value.is_secret(), name};
        // The last key is carried from leaf to leaf. A leaf ending in d followed by one starting
        // with c clears the flag, and so does a repeated key.
        if (last_ && !(*last_ < key)) reusable = false;
        if (!ref.first) ref.first = key;
        last_ = key;
        // The key was copied above, so the name can be moved from here. Of two entries with one
        // name the later one stays.
        map.insert_or_assign(std::move(name), std::move(value));
      }
      // An empty leaf has no first key, and changed_leaves reads the first key of each leaf
      // without a test.
      if (!ref.first) reusable = false;
      return ref;
    }
    ref.leaf = false;
    auto& children = std::get<1>(decoded->value);
    ref.children.reserve(children.size());
    for (const auto& child : children) {
      auto loaded = load(child.offset, depth + 1);
      if (!loaded) return std::unexpected(loaded.error());
      // The parent's key must equal the subtree's first key, prefix included, or a patched node
      // would carry a wrong key onward.
      if (!loaded->first || loaded->first->text() != child.key) reusable = false;
      ref.children.push_back(std::move(*loaded));
    }
    if (ref.children.empty()) {
      reusable = false;
    } else {
      ref.first = ref.children.front().first;
    }
    return ref;
  }

  Variables::Map map;
  bool reusable = true;
  // The offset of each node visited, parents before their children.
  std::vector<uint64_t> offsets;

 private:
  const SecureTreePages& pages_;
  std::optional<VariableKey> last_;
};

}  // namespace

// Members are destroyed after the body has ended, when the batch would be gone already. The
// explicit reset lets the map go while the batch is still alive.
Variables::~Variables() {
  page_api::SecureFreeBatch batch;
  map_.reset();
}

// A map that is present is the handle's truth, with changes not yet committed, so it is never read
// again from the file.
Status Variables::ensure_loaded(const TarnelCore& core) const {
  if (map_) return {};
  const uint64_t root = core.commit_state().variable_root;
  // Without a tree the handle starts with an empty map, and reusable_ may be true as there is no
  // old shape to distrust.
  if (root == 0) {
    map_.emplace();
    tree_.reset();
    reusable_ = true;
    return {};
  }
  auto pages = SecureTreePages::open(core);
  if (!pages) return std::unexpected(pages.error());
  TreeLoader loader(*pages);
  auto tree = loader.load(root, 0);
  // A failed load leaves the map absent: the next use tries again.
  if (!tree) return std::unexpected(tree.error());
  // Checked before any member is assigned, so a refused tree leaves the handle as unloaded as a
  // failed read does.
  if (auto own = SecureTreePages::check_own_slots(loader.offsets); !own) return own;
  map_ = std::move(loader.map);
  tree_ = std::move(*tree);
  reusable_ = loader.reusable;
  return {};
}

// A missing variable is an empty optional, not an error; a secret one is an error, so its value
// does not leave as an ordinary string.
Result<std::optional<std::string>> Variables::get(const TarnelCore& core,
                                                  const VariableName& name) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  auto it = map_->find(name);
  if (it == map_->end()) return std::nullopt;
  const std::string* text = it->second.normal_text();
  if (text == nullptr) {
    return std::unexpected(Error::invalid_operation("variable is secret; use secret access"));
  }
  return *text;
}

Result<std::optional<VariableSensitivity>> Variables::sensitivity(const TarnelCore& core,
                                                                  const VariableName& name) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  auto it = map_->find(name);
  if (it == map_->end()) return std::nullopt;
  return sensitivity_of(it->second);
}

// Goes in name order with plain and secret mixed, and gives out no values.
Result<Variables::Listing> Variables::list(const TarnelCore& core) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  Listing out;
  out.reserve(map_->size());
  for (const auto& [name, value] : *map_)
    out.emplace_back(name, sensitivity_of(value));
  return out;
}

// dirty_ is kept apart from the keys because replace_all needs a commit without marking single
// keys. The map is not touched, so iterators into it stay valid across this call.
void Variables::touch(bool secret, const VariableName& name) {
  dirty_keys_.insert(VariableKey{secret, name});
  dirty_ = true;
}

Status Variables::set(const TarnelCore& core, const VariableName& name, std::string_view value) {
  if (auto ok = check_plain_value(name, value); !ok) return ok;
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  auto it = map_->find(name);
  if (it != map_->end() && it->second.is_secret()) {
    return std::unexpected(
        Error::invalid_operation("variable is secret; delete and recreate to change sensitivity"));
  }
  // Marked first: a mark with nothing changed costs a rewrite, a change left unmarked would
  // never reach the file.
  touch(false, name);
  VariableValue v = VariableValue::normal(std::string(value));
  if (it != map_->end()) {
    it->second = std::move(v);
  } else {
    map_->emplace(name, std::move(v));
  }
  return {};
}

Status Variables::set_secret(const TarnelCore& core, const VariableName& name,
                             const page_api::SecureString& value) {
  if (auto ok = check_secret_value(name, value); !ok) return ok;
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  auto it = map_->find(name);
  if (it != map_->end() && !it->second.is_secret()) {
    return std::unexpected(Error::invalid_operation(
        "variable is not secret; delete and recreate to change sensitivity"));
  }
  // The caller keeps its own value, so the map gets a copy. It is made before the mark, so a
  // failed copy changes nothing.
  auto copy = value.try_clone();
  if (!copy) return std::unexpected(Error(copy.error()));
  VariableValue v =
      VariableValue::secret(std::make_shared<const page_api::SecureString>(std::move(*copy)));
  touch(true, name);
  if (it != map_->end()) {
    it->second = std::move(v);
  } else {
    map_->emplace(name, std::move(v));
  }
  return {};
}

// Unlike set and set_secret, this may turn a plain variable into a secret one or back.
Status Variables::set_value(const TarnelCore& core, VariableName name, VariableValue value) {
  if (auto ok = check_value(name, value); !ok) return ok;
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  // Read now, because value is moved from further down.
  const bool secret = value.is_secret();
  auto it = map_->find(name);
  // When x goes from plain to secret, both plain x and secret x are marked. Without the first mark
  // the leaf with the old plain entry could be kept, and x would be in the tree twice.
  if (it != map_->end() && it->second.is_secret() != secret) touch(it->second.is_secret(), name);
  touch(secret, name);
  if (it != map_->end()) {
    it->second = std::move(value);
    return {};
  }
  map_->emplace(std::move(name), std::move(value));
  return {};
}

Status Variables::remove(const TarnelCore& core, const VariableName& name) {
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  auto it = map_->find(name);
  // Removing what is not there succeeds and leaves the handle clean if it was clean.
  if (it == map_->end()) return {};
  // The kind is read from the entry, so the mark has to come before the erase.
  touch(it->second.is_secret(), name);
  map_->erase(it);
  return {};
}

// All moves are checked against the map as it stands, then carried out together, so a swap of a to
// b and b to a works and a refused list changes nothing.
Status Variables::move(const TarnelCore& core, std::span<const Move> moves) {
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  std::set<VariableName> sources;
  for (const auto& [from, to] : moves)
    sources.insert(from);
  // A set drops duplicates: a to b together with a to c leaves one source for two moves.
  if (sources.size() < moves.size()) {
    return std::unexpected(Error::invalid_input("a variable cannot be moved more than once"));
  }
  std::set<VariableName> targets;
  for (const auto& [from, to] : moves) {
    if (!map_->contains(from)) return std::unexpected(Error::not_found("variable " + from.text()));
    // This comes before the skip of a move onto itself, so x to x still claims x, and a to x in
    // the same call is refused.
    if (!targets.insert(to).second) return std::unexpected(Error::already_exists(to.text()));
    if (from == to) continue;
    if (map_->contains(to) && !sources.contains(to)) {
      return std::unexpected(Error::already_exists(to.text()));
    }
  }
  // What can fail is done before anything moves: the marks, the new names and the room for
  // the moving.
  std::vector<Map::node_type> moving;
  moving.reserve(moves.size());
  std::vector<VariableName> names;
  names.reserve(moves.size());
  for (const auto& [from, to] : moves) {
    if (from == to) continue;
    const bool secret = map_->find(from)->second.is_secret();
    touch(secret, from);
    // The kind travels with the value, so the target is marked with the kind of its source. If the
    // target held the other kind, it is a source too and its own move marks that key.
    touch(secret, to);
    names.push_back(to);
  }
  // Every source leaves first: a target that is itself moving away is free by then.
  size_t next = 0;
  for (const auto& [from, to] : moves) {
    if (from == to) continue;
    auto node = map_->extract(from);
    // The counter advances only for moves that are not skipped, matching the order in which names
    // was filled.
    node.key() = std::move(names[next++]);
    moving.push_back(std::move(node));
  }
  for (auto& node : moving)
    map_->insert(std::move(node));
  return {};
}

void Variables::replace_all(Map map) {
  map_ = std::move(map);
  // The tree is written anew; whatever one there was goes as a whole.
  reusable_ = false;
  // The old tree is kept so that the commit can find the pages to free. Replacing nothing with
  // nothing needs no commit, but an empty map over an existing tree does.
  dirty_ = !map_->empty() || tree_.has_value();
}

// The map is left out because write_tree only reads it; the tree, its flag and the marks are what
// finish_commit overwrites.
std::optional<Variables::Saved> Variables::save_for_commit() const {
  if (!dirty_) return std::nullopt;
  return Saved{tree_, reusable_, dirty_keys_};
}

void Variables::restore(std::optional<Saved> saved) {
  // Nothing was saved when there was nothing to commit, so there is nothing to put back.
  if (!saved) return;
  tree_ = std::move(saved->tree);
  reusable_ = saved->reusable;
  dirty_keys_ = std::move(saved->dirty_keys);
  dirty_ = true;
}

}  // namespace tarnel::engine
