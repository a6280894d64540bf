// The form operations of a handle and the loading of its form tree.
#include "tarnel_api/tarnel/forms.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/tarnel/secure_tree_pages.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

using model::FormDefinition;
using model::FormFieldDefinition;
using model::FormRecord;
using model::FormTypeId;
using model::FormValue;
using model::TarnelPath;

constexpr uint8_t kLeafKind = static_cast<uint8_t>(file_format::ObjectKind::FormLeaf);
constexpr uint8_t kInternalKind = static_cast<uint8_t>(file_format::ObjectKind::FormInternal);
constexpr std::string_view kDefinitionPrefix = "d/";

Error type_not_found(const FormTypeId& type_id) {
  return Error::not_found("form type " + type_id.text());
}

Error record_not_found(const TarnelPath& path) {
  return Error::not_found("form record " + path.text());
}

Status check_file_form(const TarnelPath& path) {
  if (auto checked = path.as_file_path(); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

// An entry is refused when it is set, as it would be stored, so that no commit can fail on it.
// The value is handed back after the check.
template <class T>
Result<T> checked_storable(std::string key, T value) {
  toc::FormEntry entry{std::move(key), std::move(value)};
  if (auto ok = toc::check_form_entry_storable(entry); !ok) return std::unexpected(ok.error());
  return std::move(std::get<T>(entry.value));
}

// Reads the tree into the two maps and keeps its shape. The shape is reusable when its keys
// rise strictly from leaf to leaf, every child key is its subtree's first key and every record
// sits under its own key: what this writer produces, and what its leaf-by-leaf rewrite relies
// on.
class TreeLoader {
 public:
  explicit TreeLoader(const SecureTreePages& pages) : pages_(pages) {}

  Result<toc::FormTreeNode> load(uint64_t offset, int depth) {
    auto node = pages_.read_node(offset, depth, kLeafKind, kInternalKind);
    if (!node) return std::unexpected(node.error());
    auto decoded = toc::decode_form_node_secure(*node->object().payload.secure_bytes());
    if (!decoded) return std::unexpected(decoded.error());
    // The decrypted page goes as soon as its node is decoded.
    node->page.reset();
    offsets.push_back(offset);

    if (auto* entries = std::get_if<0>(&decoded->value)) {
      toc::FormLeaf leaf{{}, offset};
      for (auto& entry : *entries) {
        if (last_ && !(*last_ < entry.key)) reusable = false;
        if (leaf.first_key.empty()) leaf.first_key = entry.key;
        last_ = entry.key;
        if (auto* definition = std::get_if<FormDefinition>(&entry.value)) {
          // Definitions and records share one key space in the tree: a definition under a
          // record's key would collide with it when written back.
          if (!entry.key.starts_with(kDefinitionPrefix)) {
            return std::unexpected(Error::corrupt_record());
          }
          definitions.insert_or_assign(std::move(entry.key), std::move(*definition));
        } else {
          auto& record = std::get<FormRecord>(entry.value);
          if (entry.key != toc::record_key(record.path)) reusable = false;
          TarnelPath path = record.path;
          records.insert_or_assign(std::move(path), std::move(record));
        }
      }
      if (leaf.first_key.empty()) reusable = false;
      return toc::FormTreeNode{std::move(leaf)};
    }
    auto& children = std::get<1>(decoded->value);
    toc::FormTreeInternal internal{{}, offset};
    internal.children.reserve(children.size());
    for (const auto& child : children) {
      auto loaded = load(child.offset, depth + 1);
      if (!loaded) return std::unexpected(loaded.error());
      if (loaded->first_key().empty() || loaded->first_key() != child.first_key) {
        reusable = false;
      }
      internal.children.push_back(std::move(*loaded));
    }
    if (internal.children.empty()) reusable = false;
    return toc::FormTreeNode{std::move(internal)};
  }

  Forms::DefinitionMap definitions;
  Forms::RecordMap records;
  bool reusable = true;
  std::vector<uint64_t> offsets;

 private:
  const SecureTreePages& pages_;
  std::optional<std::string> last_;
};

}  // namespace

Result<FormDefinition> validated_definition(FormTypeId type_id, std::string alias,
                                            uint32_t revision, std::string_view name,
                                            std::string_view description,
                                            std::vector<FormFieldDefinition> fields) {
  if (fields.empty()) {
    return std::unexpected(Error::invalid_input("form definition requires at least one field"));
  }
  std::set<std::string_view> seen;
  for (const FormFieldDefinition& field : fields) {
    if (auto id = model::validate_identifier(field.id, "form field id"); !id) {
      return std::unexpected(std::move(id.error()));
    }
    if (!seen.insert(field.id).second) {
      return std::unexpected(Error::invalid_input("duplicate form field id: " + field.id));
    }
    if (auto ok = model::validate_text(field.label, "form field label"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = model::validate_text(name, "form name"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = model::validate_text(description, "form description"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return FormDefinition{std::move(type_id),       std::move(alias),  std::string(name),
                        std::string(description), std::move(fields), revision};
}

// --- loading ---

Status Forms::ensure_loaded(const TarnelCore& core) const {
  if (loaded()) return {};
  const uint64_t root = core.commit_state().form_root;
  if (root == 0) {
    definitions_.emplace();
    records_.emplace();
    tree_.reset();
    reusable_ = true;
    return {};
  }
  auto pages = SecureTreePages::open(core);
  if (!pages) return std::unexpected(pages.error());
  TreeLoader loader(*pages);
  auto tree = loader.load(root, 0);
  // A failed load leaves both maps absent: the next use tries again.
  if (!tree) return std::unexpected(tree.error());
  if (auto own = SecureTreePages::check_own_slots(loader.offsets); !own) return own;
  definitions_ = std::move(loader.definitions);
  records_ = std::move(loader.records);
  tree_ = std::move(*tree);
  reusable_ = loader.reusable;
  return {};
}

void Forms::touch(std::string key) {
  dirty_keys_.insert(std::move(key));
  dirty_ = true;
}

// --- definitions ---

Result<FormDefinition> Forms::define(const TarnelCore& core, std::string_view alias,
                                     std::string_view name, std::string_view description,
                                     std::vector<FormFieldDefinition> fields) {
  if (auto ok = model::validate_form_alias(alias); !ok) return std::unexpected(ok.error());
  auto existing = resolve(core, alias);
  if (existing) return revise(core, existing->type_id, name, description, std::move(fields));
  if (existing.error().kind() != ErrorKind::NotFound) {
    return std::unexpected(std::move(existing.error()));
  }
  auto type_id = FormTypeId::new_random();
  if (!type_id) return std::unexpected(std::move(type_id.error()));
  return define_with_type_id(core, *type_id, alias, name, description, std::move(fields));
}

Result<FormDefinition> Forms::define_with_type_id(const TarnelCore& core, const FormTypeId& type_id,
                                                  std::string_view alias, std::string_view name,
                                                  std::string_view description,
                                                  std::vector<FormFieldDefinition> fields) {
  if (auto ok = model::validate_form_alias(alias); !ok) return std::unexpected(ok.error());
  auto latest = latest_by_type(core, type_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // A type keeps the alias of its first revision.
  if (*latest) return revise(core, type_id, name, description, std::move(fields));
  auto definition =
      validated_definition(type_id, std::string(alias), 1, name, description, std::move(fields));
  if (!definition) return definition;
  std::string key = toc::definition_key(type_id, 1);
  auto stored = checked_storable(key, std::move(*definition));
  if (!stored) return stored;
  // Marked first: a mark with nothing changed rewrites the key as it is, a change left
  // unmarked would never reach the file.
  touch(key);
  definitions_->insert_or_assign(std::move(key), *stored);
  return stored;
}

Result<FormDefinition> Forms::revise(const TarnelCore& core, const FormTypeId& type_id,
                                     std::string_view name, std::string_view description,
                                     std::vector<FormFieldDefinition> fields) {
  auto latest = latest_by_type(core, type_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return std::unexpected(type_not_found(type_id));
  const uint32_t revision = (*latest)->revision;
  if (revision == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::security_limit("form revision exceeds 4294967295"));
  }
  auto definition = validated_definition(type_id, std::move((*latest)->alias), revision + 1, name,
                                         description, std::move(fields));
  if (!definition) return definition;
  std::string key = toc::definition_key(type_id, revision + 1);
  auto stored = checked_storable(key, std::move(*definition));
  if (!stored) return stored;
  // Marked first: a mark with nothing changed rewrites the key as it is, a change left
  // unmarked would never reach the file.
  touch(key);
  definitions_->insert_or_assign(std::move(key), *stored);
  return stored;
}

Result<FormDefinition> Forms::resolve(const TarnelCore& core, std::string_view text) const {
  if (auto type_id = FormTypeId::create(text)) {
    auto latest = latest_by_type(core, *type_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (!*latest) return std::unexpected(type_not_found(*type_id));
    return std::move(**latest);
  }
  if (auto ok = model::validate_form_alias(text); !ok) return std::unexpected(ok.error());
  auto latest = latest_definitions(core);
  if (!latest) return std::unexpected(std::move(latest.error()));
  std::optional<FormDefinition> found;
  for (FormDefinition& definition : *latest) {
    if (definition.alias != text) continue;
    if (found) {
      return std::unexpected(Error::invalid_operation("form alias " + std::string(text) +
                                                      " is ambiguous; use a form type id"));
    }
    found = std::move(definition);
  }
  if (!found) return std::unexpected(Error::not_found("form alias " + std::string(text)));
  return std::move(*found);
}

Result<std::optional<FormDefinition>> Forms::latest_by_type(const TarnelCore& core,
                                                            const FormTypeId& type_id) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  const FormDefinition* latest = nullptr;
  // Raw inserts may store a type under other keys than its own: every definition is looked at.
  for (const auto& [key, definition] : *definitions_) {
    if (definition.type_id != type_id) continue;
    if (latest == nullptr || definition.revision >= latest->revision) latest = &definition;
  }
  if (latest == nullptr) return std::nullopt;
  return *latest;
}

Result<std::vector<FormDefinition>> Forms::latest_definitions(const TarnelCore& core) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  std::map<std::string_view, const FormDefinition*> latest;
  for (const auto& [key, definition] : *definitions_) {
    auto [it, inserted] = latest.try_emplace(definition.type_id.text(), &definition);
    if (!inserted && definition.revision > it->second->revision) it->second = &definition;
  }
  std::vector<FormDefinition> out;
  out.reserve(latest.size());
  for (const auto& [type, definition] : latest)
    out.push_back(*definition);
  return out;
}

Result<std::vector<FormDefinition>> Forms::revisions(const TarnelCore& core,
                                                     const FormTypeId& type_id) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  // By revision; equal revisions (only raw inserts make them) keep their key order.
  std::vector<std::tuple<uint32_t, size_t, const FormDefinition*>> found;
  for (const auto& [key, definition] : *definitions_) {
    if (definition.type_id == type_id) {
      found.emplace_back(definition.revision, found.size(), &definition);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<FormDefinition> out;
  out.reserve(found.size());
  for (const auto& [revision, order, definition] : found)
    out.push_back(*definition);
  return out;
}

Status Forms::set_definition_value(const TarnelCore& core, std::string key,
                                   FormDefinition definition) {
  // A key the tree could not be read back with would lose every form at the next open.
  if (!key.starts_with(kDefinitionPrefix) || !toc::validate_form_tree_key(key)) {
    return std::unexpected(Error::invalid_input("invalid form definition key: " + key));
  }
  auto stored = checked_storable(key, std::move(definition));
  if (!stored) return std::unexpected(stored.error());
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  touch(key);
  definitions_->insert_or_assign(std::move(key), std::move(*stored));
  return {};
}

// --- records ---

Result<FormRecord> Forms::create_record(const TarnelCore& core, const TarnelPath& path,
                                        std::string_view form, std::string_view name) {
  if (auto ok = check_file_form(path); !ok) return std::unexpected(ok.error());
  if (auto ok = core.ensure_parent_directory(path); !ok) return std::unexpected(ok.error());
  auto checked_name = model::validate_form_record_name(name);
  if (!checked_name) return std::unexpected(std::move(checked_name.error()));
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  if (records_->contains(path)) return std::unexpected(Error::already_exists(path.text()));
  auto definition = resolve(core, form);
  if (!definition) return std::unexpected(std::move(definition.error()));
  FormRecord record{path,
                    std::move(*checked_name),
                    std::move(definition->type_id),
                    std::move(definition->alias),
                    definition->revision,
                    {}};
  std::string key = toc::record_key(path);
  auto stored = checked_storable(key, std::move(record));
  if (!stored) return stored;
  touch(std::move(key));
  records_->emplace(path, *stored);
  return stored;
}

Status Forms::set_field(const TarnelCore& core, const TarnelPath& path, std::string_view field_id,
                        FormValue value) {
  if (auto id = model::validate_form_field_id(field_id); !id) return std::unexpected(id.error());
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  auto it = records_->find(path);
  if (it == records_->end()) return std::unexpected(record_not_found(path));
  auto latest = latest_by_type(core, it->second.type_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return std::unexpected(type_not_found(it->second.type_id));
  const FormDefinition& definition = **latest;
  auto field = std::find_if(definition.fields.begin(), definition.fields.end(),
                            [&](const FormFieldDefinition& f) { return f.id == field_id; });
  if (field == definition.fields.end()) {
    return std::unexpected(Error::invalid_input("unknown form field: " + std::string(field_id)));
  }
  if (auto ok = model::validate_form_value(field->kind, value); !ok) return ok;

  // The record as it would be stored; the live one changes only once that is accepted. Its
  // secrets are shared, not copied.
  FormRecord updated = it->second;
  model::FormFieldValue entry{std::string(field_id), field->label, field->kind, std::move(value)};
  auto same = std::find_if(updated.values.begin(), updated.values.end(),
                           [&](const model::FormFieldValue& v) { return v.id == field_id; });
  if (same != updated.values.end()) {
    *same = std::move(entry);
  } else {
    updated.values.push_back(std::move(entry));
  }
  updated.alias = definition.alias;
  updated.revision = definition.revision;
  std::string key = toc::record_key(path);
  auto stored = checked_storable(key, std::move(updated));
  if (!stored) return std::unexpected(stored.error());
  touch(std::move(key));
  it->second = std::move(*stored);
  return {};
}

Status Forms::set_field_secret(const TarnelCore& core, const TarnelPath& path,
                               std::string_view field_id, const page_api::SecureString& value) {
  auto copy = value.try_clone();
  if (!copy) return std::unexpected(Error::security_limit(Error(copy.error()).text()));
  return set_field(
      core, path, field_id,
      FormValue::secret(std::make_shared<const page_api::SecureString>(std::move(*copy))));
}

Result<std::optional<model::FormFieldValue>> Forms::get_field(const TarnelCore& core,
                                                              const TarnelPath& path,
                                                              std::string_view field_id) const {
  if (auto id = model::validate_form_field_id(field_id); !id) return std::unexpected(id.error());
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  auto it = records_->find(path);
  if (it == records_->end()) return std::nullopt;
  for (const auto& value : it->second.values) {
    if (value.id == field_id) return value;
  }
  return std::nullopt;
}

Result<std::optional<FormRecord>> Forms::get_record(const TarnelCore& core,
                                                    const TarnelPath& path) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  auto it = records_->find(path);
  if (it == records_->end()) return std::nullopt;
  return it->second;
}

Result<std::vector<FormRecord>> Forms::list_records(const TarnelCore& core) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  std::vector<FormRecord> out;
  out.reserve(records_->size());
  for (const auto& [path, record] : *records_)
    out.push_back(record);
  return out;
}

Status Forms::delete_record(const TarnelCore& core, const TarnelPath& path) {
  if (auto ok = check_file_form(path); !ok) return ok;
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  auto it = records_->find(path);
  if (it == records_->end()) return std::unexpected(record_not_found(path));
  // No record carries the key any more: the commit leaves it out of the tree.
  touch(toc::record_key(path));
  records_->erase(it);
  return {};
}

Status Forms::move_records(TarnelCore& core, std::span<const Move> moves) {
  for (const auto& [from, to] : moves) {
    if (auto ok = check_file_form(from); !ok) return ok;
    if (auto ok = check_file_form(to); !ok) return ok;
  }
  // The targets' parents are checked first and made only once the whole batch is accepted, so
  // that a refused move leaves no directory behind.
  for (const auto& [from, to] : moves) {
    if (auto ok = core.check_parent_dirs_for(to); !ok) return ok;
  }
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  std::set<std::string_view> sources;
  for (const auto& [from, to] : moves)
    sources.insert(from.view());
  if (sources.size() < moves.size()) {
    return std::unexpected(Error::invalid_input("a form record cannot be moved more than once"));
  }
  std::set<std::string_view> targets;
  for (const auto& [from, to] : moves) {
    if (!records_->contains(from)) return std::unexpected(record_not_found(from));
    if (!targets.insert(to.view()).second) {
      return std::unexpected(Error::already_exists(to.text()));
    }
    if (from != to && records_->contains(to) && !sources.contains(to.view())) {
      return std::unexpected(Error::already_exists(to.text()));
    }
  }
  // What can fail for want of memory comes before anything moves: the marks and the room for
  // the moving.
  std::vector<RecordMap::node_type> moving;
  moving.reserve(moves.size());
  std::vector<TarnelPath> new_paths;
  new_paths.reserve(moves.size());
  for (const auto& [from, to] : moves) {
    new_paths.push_back(to);
    if (from == to) continue;
    touch(toc::record_key(from));
    touch(toc::record_key(to));
  }
  // Checked above, so only memory can fail it; then no directory is made at all.
  if (auto made = core.create_parent_dirs_for_all(new_paths); !made) return made;
  // Every source leaves first: a target that is itself moving away is free by then.
  for (const auto& [from, to] : moves) {
    if (from == to) continue;
    auto node = records_->extract(from);
    node.key() = to;
    node.mapped().path = to;
    moving.push_back(std::move(node));
  }
  for (auto& node : moving)
    records_->insert(std::move(node));
  return {};
}

Status Forms::set_record_value(const TarnelCore& core, TarnelPath path, FormRecord record) {
  // No parent check: a record outlives the directory it was made in (that directory may since
  // be a file or a link), and a copy of such a tarnel must take the record over as it is.
  // The tree files a record under the path it carries: one stored under another would come
  // back elsewhere.
  record.path = path;
  std::string key = toc::record_key(path);
  auto stored = checked_storable(key, std::move(record));
  if (!stored) return std::unexpected(stored.error());
  if (auto loaded = ensure_loaded(core); !loaded) return loaded;
  touch(std::move(key));
  records_->insert_or_assign(std::move(path), std::move(*stored));
  return {};
}

// --- the whole state ---

Result<Forms::State> Forms::clone_all(const TarnelCore& core) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  return State{*definitions_, *records_};
}

void Forms::replace_all(State state) {
  dirty_ = !state.definitions.empty() || !state.records.empty() || tree_.has_value();
  definitions_ = std::move(state.definitions);
  records_ = std::move(state.records);
  // The tree is written anew; whatever one there was goes as a whole.
  reusable_ = false;
}

std::optional<Forms::Saved> Forms::save_for_commit() const {
  if (!dirty_) return std::nullopt;
  return Saved{tree_, reusable_, dirty_keys_};
}

void Forms::restore(std::optional<Saved> saved) {
  if (!saved) return;
  tree_ = std::move(saved->tree);
  reusable_ = saved->reusable;
  dirty_keys_ = std::move(saved->dirty_keys);
  dirty_ = true;
}

}  // namespace tarnel::engine
