/*
 * Checks the text that render() makes of a report and the verdict of complete(), on reports filled
 * in by hand, so no image is read. The empty and the full report are compared as whole texts,
 * which pins wording, order and blank lines; the other render tests compare only the end of the
 * text. The test of complete() takes one report through a series of states, and each step relies
 * on the one before having been undone.
 */
#include "tarnel_api/recovery/recovery_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::recovery {
namespace {

// Makes n intact files named /f0, /f1 and so on. The list and the count are separate fields, so
// both are set here.
RecoveryReport with_entries(size_t n) {
  RecoveryReport report;
  for (size_t i = 0; i < n; ++i) {
    report.entries.push_back(
        {model::TarnelPath::from_api("/f" + std::to_string(i), false).value(), 1, 0600, 0});
  }
  report.intact_count = n;
  return report;
}

// The whole output for a default report. It ends after the form tree line: with nothing to warn of
// there is no attention section, even though no commit was found.
constexpr const char* kEmptySummary =
    "Recovery report\n"
    "\n"
    "Summary:\n"
    "  Intact files: 0\n"
    "  Partial files: 0\n"
    "  Corrupt records: 0\n"
    "  Latest TOC: not used or damaged\n"
    "  Variables: 0 (not recovered)\n"
    "  Forms: 0 definitions, 0 items (not recovered)\n"
    "  Newest commit: none found\n"
    "  Contents tree: not found\n"
    "  Variable tree: not found\n"
    "  Form tree: not found\n";

TEST(RecoveryReportRender, AnEmptyReportIsTheSummaryAlone) {
  EXPECT_EQ(RecoveryReport{}.render({}), kEmptySummary);
  // Asking for the list prints its heading even when there is no file to put under it.
  EXPECT_EQ(RecoveryReport{}.render({.limit = std::nullopt, .list_intact = true}),
            std::string(kEmptySummary) + "\nIntact:\n");
}

TEST(RecoveryReportRender, EveryFactHasItsLine) {
  RecoveryReport report = with_entries(2);
  // A space, a non-ASCII letter and quotes: the path must come out unchanged, neither escaped nor
  // quoted.
  report.entries[1].path = model::TarnelPath::from_api("/a b/ü \"q\"", false).value();
  report.partial_count = 4;
  report.corrupt_record_count = 3;
  report.variable_count = 5;
  report.form_definition_count = 2;
  report.form_item_count = 7;
  report.latest_contents_tree_intact = true;
  report.variables_recovered = true;
  report.forms_recovered = true;
  report.newest_commit_sequence = 9;
  report.contents_source = {TreeOrigin::NewestCommit, 9};
  // The third value marks the tree as read in part, and the last two say where the rest came from.
  // That turns the summary into "recovered in part" although variables_recovered is true.
  report.variables_source = {TreeOrigin::NewestCommit, 9, true, TreeOrigin::OlderCommit, 6};
  // The forms count as recovered, yet the attention section still has a line for them because they
  // did not come from the newest commit's tree.
  report.forms_source = {TreeOrigin::Scan, 0};
  // An item without a source gets no suffix, one from an older commit names its sequence, and one
  // from the scan names none. The five items do not have to match partial_count, which is 4 here.
  report.lost = {{LostKind::File, "/big.bin"},
                 {LostKind::Symlink, "/docs/link"},
                 {LostKind::Variable, "/keys/api"},
                 {LostKind::Variable, "/keys/old", {TreeOrigin::OlderCommit, 6}},
                 {LostKind::FormRecord, "/docs/bank", {TreeOrigin::Scan, 0}}};
  EXPECT_EQ(report.render({.limit = std::nullopt, .list_intact = true}),
            "Recovery report\n"
            "\n"
            "Summary:\n"
            "  Intact files: 2\n"
            "  Partial files: 4\n"
            "  Corrupt records: 3\n"
            "  Latest TOC: intact\n"
            "  Variables: 5 (recovered in part)\n"
            "  Forms: 2 definitions, 7 items (recovered)\n"
            "  Newest commit: sequence 9\n"
            "  Contents tree: from the newest commit\n"
            "  Variable tree: from the newest commit, in part; the rest from the older commit 6\n"
            "  Form tree: from the page scan\n"
            "\n"
            "Intact:\n"
            "  /f0\n"
            "  /a b/ü \"q\"\n"
            "\n"
            "Attention required:\n"
            "  Partial files detected: 4\n"
            "  Corrupt records detected: 3\n"
            "  The newest commit's variable tree did not read whole\n"
            "  The newest commit's form tree did not read\n"
            "  Not recovered whole: file /big.bin\n"
            "  Not recovered whole: symlink /docs/link\n"
            "  Not recovered whole: variable /keys/api\n"
            "  Not recovered whole: variable /keys/old (named by the older commit 6)\n"
            "  Not recovered whole: form record /docs/bank (named by a page the scan found)\n");
  EXPECT_FALSE(report.complete());
}

TEST(RecoveryReportRender, TheListIsCutAtTheLimit) {
  struct Case {
    size_t entries;
    // No value means no limit, while 0 lists no file and counts them all as omitted.
    std::optional<uint64_t> limit;
    size_t listed;
    std::string omitted;  // the last line, when some are left out
  };
  // With 12 files and a limit of 10, ten are listed and 12 - 10 = 2 are omitted. A limit equal to
  // the number of files leaves nothing out, so the last line is absent.
  const Case cases[] = {
      {12, 10, 10, "  ... 2 more intact files omitted\n"},
      {12, 12, 12, ""},
      {12, 100, 12, ""},
      {12, std::nullopt, 12, ""},
      {3, 0, 0, "  ... 3 more intact files omitted\n"},
  };
  for (const Case& c : cases) {
    const std::string text =
        with_entries(c.entries).render({.limit = c.limit, .list_intact = true});
    // The colon keeps this from matching "Intact files:" in the summary. These reports have no
    // attention section, so the list runs to the end of the text.
    const size_t intact = text.find("Intact:\n");
    ASSERT_NE(intact, std::string::npos);
    std::string want = "Intact:\n";
    for (size_t i = 0; i < c.listed; ++i)
      want += "  /f" + std::to_string(i) + "\n";
    // The 99 only stands for "no limit" in the failure message.
    EXPECT_EQ(text.substr(intact), want + c.omitted)
        << c.entries << " limit " << c.limit.value_or(99);
  }
}

TEST(RecoveryReportRender, TheAttentionSectionNamesWhatIsAboveZero) {
  RecoveryReport report;
  report.corrupt_record_count = 3;
  // Matching the end from the heading on shows that the section holds this line alone, with none
  // for the partial count of zero.
  EXPECT_TRUE(
      report.render({}).ends_with("\nAttention required:\n  Corrupt records detected: 3\n"));
  report.corrupt_record_count = 0;
  report.partial_count = 1;
  EXPECT_TRUE(report.render({}).ends_with("\nAttention required:\n  Partial files detected: 1\n"));
}

// Whole only when a commit was found, each of its trees read and nothing it names is lost.
TEST(RecoveryReportRender, ACompleteReportIsOneOfTheNewestCommitWithNothingLost) {
  RecoveryReport report;
  EXPECT_FALSE(report.complete());
  report.newest_commit_sequence = 4;
  // The sources alone decide here: the recovered flags are still false and the report is complete
  // all the same.
  report.contents_source = report.variables_source =
      report.forms_source = {TreeOrigin::NewestCommit, 4};
  EXPECT_TRUE(report.complete());
  // Damage that touches nothing the commit names leaves it complete.
  report.corrupt_record_count = 2;
  EXPECT_TRUE(report.complete());
  report.forms_source = {TreeOrigin::OlderCommit, 3};
  EXPECT_FALSE(report.complete());
  // The right commit is not enough: the third value says its form tree was read only in part.
  report.forms_source = {TreeOrigin::NewestCommit, 4, true};
  EXPECT_FALSE(report.complete());
  // Put back before the next condition, so that each failing check has a single cause.
  report.forms_source = {TreeOrigin::NewestCommit, 4};
  report.later_writes = true;
  EXPECT_FALSE(report.complete());
  report.later_writes = false;
  report.lost.push_back({LostKind::File, "/a"});
  EXPECT_FALSE(report.complete());
}

}  // namespace
}  // namespace tarnel::recovery
