#include "tarnel_api/recovery/recovery_report.h"

#include <algorithm>
#include <string_view>

namespace tarnel::recovery {
namespace {

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

void counted(std::string& out, std::string_view label, uint64_t n) {
  out += label;
  out += std::to_string(n);
  out += '\n';
}

std::string_view recovered(bool yes) {
  return yes ? "recovered" : "not recovered";
}

std::string from(const TreeSource& source) {
  switch (source.origin) {
    case TreeOrigin::NewestCommit:
      return "from the newest commit";
    case TreeOrigin::OlderCommit:
      return "from the older commit " + std::to_string(source.sequence);
    case TreeOrigin::Scan:
      return "from the page scan";
    case TreeOrigin::None:
      break;
  }
  return "not found";
}

std::string_view kind_word(LostKind kind) {
  switch (kind) {
    case LostKind::File:
      return "file";
    case LostKind::Symlink:
      return "symlink";
    case LostKind::Variable:
      return "variable";
    case LostKind::FormRecord:
      break;
  }
  return "form record";
}

// A tree the newest commit has but that came from elsewhere may miss or hold older values.
bool elsewhere(const TreeSource& source) {
  return source.origin == TreeOrigin::OlderCommit || source.origin == TreeOrigin::Scan;
}

}  // namespace

bool RecoveryReport::complete() const noexcept {
  const auto newest = [](const TreeSource& s) { return s.origin == TreeOrigin::NewestCommit; };
  return newest_commit_sequence != 0 && partial_count == 0 && lost.empty() &&
         newest(contents_source) && newest(variables_source) && newest(forms_source);
}

std::string RecoveryReport::render(const RecoveryRenderOptions& options) const {
  std::string out;
  line(out, "Recovery report");
  line(out, "");
  line(out, "Summary:");
  counted(out, "  Intact files: ", intact_count);
  counted(out, "  Partial files: ", partial_count);
  counted(out, "  Corrupt records: ", corrupt_record_count);
  out += "  Latest TOC: ";
  line(out, latest_contents_tree_intact ? "intact" : "not used or damaged");
  out += "  Variables: " + std::to_string(variable_count) + " (";
  out += recovered(variables_recovered);
  line(out, ")");
  out += "  Forms: " + std::to_string(form_definition_count) + " definitions, " +
         std::to_string(form_item_count) + " items (";
  out += recovered(forms_recovered);
  line(out, ")");
  if (newest_commit_sequence == 0) {
    line(out, "  Newest commit: none found");
  } else {
    counted(out, "  Newest commit: sequence ", newest_commit_sequence);
  }
  line(out, "  Contents tree: " + from(contents_source));
  line(out, "  Variable tree: " + from(variables_source));
  line(out, "  Form tree: " + from(forms_source));
  if (options.list_intact) {
    line(out, "");
    line(out, "Intact:");
    const uint64_t listed =
        std::min<uint64_t>(options.limit.value_or(entries.size()), entries.size());
    for (uint64_t i = 0; i < listed; ++i) {
      out += "  ";
      line(out, entries[static_cast<size_t>(i)].path.view());
    }
    if (const uint64_t omitted = entries.size() - listed; omitted > 0) {
      line(out, "  ... " + std::to_string(omitted) + " more intact files omitted");
    }
  }
  const bool older_trees =
      elsewhere(contents_source) || elsewhere(variables_source) || elsewhere(forms_source);
  if (partial_count > 0 || corrupt_record_count > 0 || !lost.empty() || older_trees) {
    line(out, "");
    line(out, "Attention required:");
    if (partial_count > 0) counted(out, "  Partial files detected: ", partial_count);
    if (corrupt_record_count > 0)
      counted(out, "  Corrupt records detected: ", corrupt_record_count);
    if (elsewhere(contents_source)) line(out, "  The newest commit's contents tree did not read");
    if (elsewhere(variables_source)) line(out, "  The newest commit's variable tree did not read");
    if (elsewhere(forms_source)) line(out, "  The newest commit's form tree did not read");
    for (const LostItem& item : lost) {
      out += "  Not recovered whole: ";
      out += kind_word(item.kind);
      out += ' ';
      line(out, item.name);
    }
  }
  return out;
}

}  // namespace tarnel::recovery
