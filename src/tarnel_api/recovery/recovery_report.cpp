/*
 * Turns the counts, tree origins and lost items of a finished analysis into a verdict (complete)
 * and a plain-text report (render). The helpers either append a finished line to one growing
 * string or return a fragment that the caller places inside a line. render writes the summary in
 * every case, the intact entries only on request, and the attention section only when at least one
 * of its lines has something to say. Both methods are const and work from the report's own fields.
 */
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

// The sequence is used only for OlderCommit: sequence 41 gives "from the older commit 41". The
// newest commit's number has its own line in the summary.
std::string from(TreeOrigin origin, uint64_t sequence) {
  switch (origin) {
    case TreeOrigin::NewestCommit:
      return "from the newest commit";
    case TreeOrigin::OlderCommit:
      return "from the older commit " + std::to_string(sequence);
    case TreeOrigin::Scan:
      return "from the page scan";
    case TreeOrigin::None:
      break;
  }
  return "not found";
}

// Uses the overload above once for the main origin and once for the rest. OlderCommit 7, partial,
// with the rest from Scan gives "from the older commit 7, in part; the rest from the page scan".
std::string from(const TreeSource& source) {
  std::string out = from(source.origin, source.sequence);
  if (!source.partial) return out;
  out += ", in part";
  // With no origin for the rest, the text ends at ", in part".
  if (source.rest_origin != TreeOrigin::None)
    out += "; the rest " + from(source.rest_origin, source.rest_sequence);
  return out;
}

// Where a lost item's name comes from, when not from the newest commit's own tree.
std::string named_by(const TreeSource& source) {
  // The fragments begin with a space because render puts them straight after the item's name; the
  // empty result leaves the name alone on its line.
  switch (source.origin) {
    case TreeOrigin::OlderCommit:
      return " (named by the older commit " + std::to_string(source.sequence) + ")";
    case TreeOrigin::Scan:
      return " (named by a page the scan found)";
    case TreeOrigin::NewestCommit:
    case TreeOrigin::None:
      break;
  }
  return "";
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

void unread_line(std::string& out, const TreeSource& source, std::string_view tree) {
  // partial is tested first, so a tree read in part gets the "whole" wording whatever its origin.
  // A tree read whole from the newest commit, or found nowhere, adds no line.
  if (source.partial) {
    line(out, "  The newest commit's " + std::string(tree) + " tree did not read whole");
  } else if (elsewhere(source)) {
    line(out, "  The newest commit's " + std::string(tree) + " tree did not read");
  }
}

// Only a yes is qualified: a tree that is partial but not recovered still reads "not recovered".
std::string_view recovered(const TreeSource& source, bool yes) {
  if (yes && source.partial) return "recovered in part";
  return recovered(yes);
}

}  // namespace

bool RecoveryReport::complete() const noexcept {
  // A default TreeSource has origin None and fails this test, so a report that was never filled in
  // is not complete.
  const auto newest = [](const TreeSource& s) {
    return s.origin == TreeOrigin::NewestCommit && !s.partial;
  };
  // corrupt_record_count is not part of the verdict: damage the scan met need not touch anything
  // the newest commit names. A complete report can therefore still have an attention section.
  return newest_commit_sequence != 0 && partial_count == 0 && lost.empty() && !later_writes &&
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
  // Text added with += leaves the line open; the next call to line() or counted() ends it.
  out += "  Latest TOC: ";
  line(out, latest_contents_tree_intact ? "intact" : "not used or damaged");
  out += "  Variables: " + std::to_string(variable_count) + " (";
  out += recovered(variables_source, variables_recovered);
  line(out, ")");
  out += "  Forms: " + std::to_string(form_definition_count) + " definitions, " +
         std::to_string(form_item_count) + " items (";
  out += recovered(forms_source, forms_recovered);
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
    // The limit is capped at the number of entries, which keeps the index below in range and the
    // subtraction after the loop from wrapping. With 10 entries and a limit of 3, three are listed
    // and 7 reported as omitted; a limit of 0 lists none.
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
  const auto not_whole = [](const TreeSource& s) { return s.partial || elsewhere(s); };
  const bool older_trees =
      not_whole(contents_source) || not_whole(variables_source) || not_whole(forms_source);
  // Each condition here leads to at least one line below, so the heading never stands alone. A new
  // kind of line needs its condition added here too.
  if (partial_count > 0 || corrupt_record_count > 0 || !lost.empty() || older_trees ||
      later_writes) {
    line(out, "");
    line(out, "Attention required:");
    if (partial_count > 0) counted(out, "  Partial files detected: ", partial_count);
    if (corrupt_record_count > 0)
      counted(out, "  Corrupt records detected: ", corrupt_record_count);
    if (later_writes) line(out, "  Pages written after the newest commit: a later commit is lost");
    unread_line(out, contents_source, "contents");
    unread_line(out, variables_source, "variable");
    unread_line(out, forms_source, "form");
    for (const LostItem& item : lost) {
      out += "  Not recovered whole: ";
      out += kind_word(item.kind);
      out += ' ';
      out += item.name;
      line(out, named_by(item.named_by));
    }
  }
  return out;
}

}  // namespace tarnel::recovery
