// The form operations of a handle and the loading of its form tree.
#include "tarnel_api/tarnel/forms.h"

#include <utility>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

Error unsupported() {
  return Error::invalid_operation("form operations are not supported yet");
}

}  // namespace

Result<model::FormDefinition> validated_definition(model::FormTypeId, std::string, uint32_t,
                                                   std::string_view, std::string_view,
                                                   std::vector<model::FormFieldDefinition>) {
  return std::unexpected(unsupported());
}

Status Forms::ensure_loaded(const TarnelCore& core) const {
  if (loaded()) return {};
  if (core.commit_state().form_root != 0) return std::unexpected(unsupported());
  definitions_.emplace();
  records_.emplace();
  return {};
}

Result<model::FormDefinition> Forms::define(const TarnelCore&, std::string_view, std::string_view,
                                            std::string_view,
                                            std::vector<model::FormFieldDefinition>) {
  return std::unexpected(unsupported());
}

Result<model::FormDefinition> Forms::define_with_type_id(const TarnelCore&,
                                                         const model::FormTypeId&, std::string_view,
                                                         std::string_view, std::string_view,
                                                         std::vector<model::FormFieldDefinition>) {
  return std::unexpected(unsupported());
}

Result<model::FormDefinition> Forms::revise(const TarnelCore&, const model::FormTypeId&,
                                            std::string_view, std::string_view,
                                            std::vector<model::FormFieldDefinition>) {
  return std::unexpected(unsupported());
}

Result<model::FormDefinition> Forms::resolve(const TarnelCore&, std::string_view) const {
  return std::unexpected(unsupported());
}

Result<std::optional<model::FormDefinition>> Forms::latest_by_type(const TarnelCore&,
                                                                   const model::FormTypeId&) const {
  return std::unexpected(unsupported());
}

Result<std::vector<model::FormDefinition>> Forms::latest_definitions(const TarnelCore&) const {
  return std::unexpected(unsupported());
}

Result<std::vector<model::FormDefinition>> Forms::revisions(const TarnelCore&,
                                                            const model::FormTypeId&) const {
  return std::unexpected(unsupported());
}

Status Forms::set_definition_value(const TarnelCore&, std::string, model::FormDefinition) {
  return std::unexpected(unsupported());
}

Result<model::FormRecord> Forms::create_record(const TarnelCore&, const model::TarnelPath&,
                                               std::string_view, std::string_view) {
  return std::unexpected(unsupported());
}

Status Forms::set_field(const TarnelCore&, const model::TarnelPath&, std::string_view,
                        model::FormValue) {
  return std::unexpected(unsupported());
}

Status Forms::set_field_secret(const TarnelCore&, const model::TarnelPath&, std::string_view,
                               const page_api::SecureString&) {
  return std::unexpected(unsupported());
}

Result<std::optional<model::FormFieldValue>> Forms::get_field(const TarnelCore&,
                                                              const model::TarnelPath&,
                                                              std::string_view) const {
  return std::unexpected(unsupported());
}

Result<std::optional<model::FormRecord>> Forms::get_record(const TarnelCore&,
                                                           const model::TarnelPath&) const {
  return std::unexpected(unsupported());
}

Result<std::vector<model::FormRecord>> Forms::list_records(const TarnelCore&) const {
  return std::unexpected(unsupported());
}

Status Forms::delete_record(const TarnelCore&, const model::TarnelPath&) {
  return std::unexpected(unsupported());
}

Status Forms::move_records(TarnelCore&, std::span<const Move>) {
  return std::unexpected(unsupported());
}

Status Forms::set_record_value(const TarnelCore&, model::TarnelPath, model::FormRecord) {
  return std::unexpected(unsupported());
}

Result<Forms::State> Forms::clone_all(const TarnelCore& core) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  return State{*definitions_, *records_};
}

void Forms::replace_all(State state) {
  dirty_ = !state.definitions.empty() || !state.records.empty() || tree_.has_value();
  definitions_ = std::move(state.definitions);
  records_ = std::move(state.records);
  reusable_ = false;
}

void Forms::touch(std::string key) {
  dirty_keys_.insert(std::move(key));
  dirty_ = true;
}

Status Forms::free_superseded_pages(TarnelCore&) const {
  return std::unexpected(unsupported());
}

Result<Forms::Written> Forms::write_tree(TarnelCore& core, CommitState&) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  if (!definitions_->empty() || !records_->empty()) return std::unexpected(unsupported());
  return Written{};
}

void Forms::finish_commit(Written written) {
  tree_ = std::move(written.tree);
  reusable_ = true;
  dirty_keys_.clear();
  dirty_ = false;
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
