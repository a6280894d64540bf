#pragma once

// A plain model of a handle's forms for the random runs of the model test: it makes one random
// form call, works out from the rules alone what the call must give, and applies the call to
// its own state when it succeeds.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/seen_forms.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine::test_model {

class FormModel {
 public:
  // What the run's namespace holds at a path: its kind, or none.
  using KindAt = std::function<std::optional<toc::TocEntryKind>(const std::string& path)>;

  struct Call {
    std::string what;
    Status status;
    // Empty for a success, else the refusal's text; a text ending in '*' gives only its start.
    std::string outcome;
    // Directories the call made in the namespace: the missing parents of moved records.
    std::vector<std::string> made_directories;
  };

  explicit FormModel(std::mt19937_64& rng) : rng_(rng) {}

  // One call on t: definitions (by alias, by type id, revisions, raw inserts), records
  // (creation, plain and secret fields, deletes, moves with swaps and chains, raw inserts) and
  // the readers that resolve a form or read a field. directories are the namespace's.
  Call step(Tarnel& t, const KindAt& kind_at, std::span<const std::string> directories);

  const test_support::SeenForms& state() const noexcept { return forms_; }
  void reset(test_support::SeenForms state) { forms_ = std::move(state); }
  // The directories a copy of the forms into a fresh container makes for the records: every
  // missing parent of a record whose parents can all be directories.
  std::vector<std::string> record_parents(const KindAt& kind_at) const;

 private:
  using Fields = std::vector<model::FormFieldDefinition>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A resolved form, or the refusal's text.
  struct Resolved {
    const test_support::SeenDefinition* definition = nullptr;
    std::string refusal;
  };
  struct Value {
    std::string text;
    std::string refusal;
  };

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // --- what the rules give ---
  const test_support::SeenDefinition* latest(const std::string& type_id) const;
  std::vector<const test_support::SeenDefinition*> latest_of_every_type() const;
  Resolved resolve(const std::string& text) const;
  std::string definition_refusal(const Fields& fields, const std::string& name,
                                 const std::string& description) const;
  std::string parent_refusal(const std::string& path, const KindAt& kind_at) const;
  // The next revision of a type, as revising or defining an existing type makes it.
  std::string revise(const std::string& type_id, const std::string& name,
                     const std::string& description, const Fields& fields,
                     test_support::SeenDefinition& out) const;

  // --- the calls ---
  Call define(Tarnel& t);
  Call define_with_type_id(Tarnel& t);
  Call revise_call(Tarnel& t);
  Call insert_definition(Tarnel& t);
  Call create_record(Tarnel& t, const KindAt& kind_at, std::span<const std::string> dirs);
  Call set_field(Tarnel& t);
  Call delete_record(Tarnel& t, std::span<const std::string> dirs);
  Call move_records(Tarnel& t, const KindAt& kind_at, std::span<const std::string> dirs);
  Call insert_record(Tarnel& t, const KindAt& kind_at, std::span<const std::string> dirs);
  Call resolve_call(const Tarnel& t);
  Call get_field(const Tarnel& t, std::span<const std::string> dirs);

  // --- random arguments ---
  std::string any_alias();
  std::string valid_alias();
  std::string any_type_id();
  std::string any_form_reference();
  std::string any_field_id();
  std::string any_record_path(std::span<const std::string> dirs);
  // A record that is there (there must be one).
  std::string any_record();
  std::string existing_record_or_any(std::span<const std::string> dirs);
  std::string any_text(size_t most);
  Fields any_fields();
  // A value for a field of the kind; long texts take at most about room bytes.
  Value any_value(model::FormFieldKind kind, size_t room);

  std::mt19937_64& rng_;
  test_support::SeenForms forms_;
};

}  // namespace tarnel::engine::test_model
