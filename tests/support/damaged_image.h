#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/seen_forms.h"
#include "support/seen_variables.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::test_support {

// An entry as a reader sees it; content (file bytes or link target) is absent when it did not
// read.
struct SeenEntry {
  toc::TocEntryKind kind;
  uint32_t mode;
  uint64_t size;
  std::optional<std::vector<uint8_t>> content;
  friend bool operator==(const SeenEntry&, const SeenEntry&) = default;
};
using SeenTree = std::map<std::string, SeenEntry>;

// A small container of two commits (a key slot, small files sharing a frame, a file above
// 1 MiB, a symlink, directories, plain and secret variables, a form type with records holding
// plain and secret fields; then a replaced file, a new one, a removed directory, a replaced
// secret and a new one, a revised form, a changed secret field, a new record, a moved one and
// a deleted one), and what a reader sees of each commit. Built once.
struct DamageFixture {
  std::vector<uint8_t> image;
  SeenTree first, second;
  SeenVariables first_variables, second_variables;
  SeenForms first_forms, second_forms;
  // The header as the first commit left it: a stale copy's header over the newer image.
  std::vector<uint8_t> first_header;
  // Where each page (or key-directory copy) of the image starts, in file order.
  std::vector<uint64_t> structures;
};

const DamageFixture& damage_fixture();

// The raw content key of the fixture.
const std::array<uint8_t, 32>& damage_fixture_key();

// Opens a damaged copy of the fixture's image and checks what a user is promised: the open
// refuses with an error, or it shows exactly one of the two commits, every file or link that
// reads gives that commit's bytes, the variables and the forms each read as exactly that
// commit's or not at all, and a commit made on top reopens with the new file (and a new
// variable and a new record, when those read) and every byte that read before. Returns what
// broke, or an empty text.
std::string check_damaged_image(std::vector<uint8_t> image);

// Analyses and salvages a damaged copy of the fixture's image and checks what recovery
// promises: the report lists exactly what salvage brings back (salvage adds only the
// directories above what it brings back), every file and link salvaged holds bytes the
// fixture held at that path, nothing deleted or renamed away comes back while the newest
// contents tree reads, and every variable salvaged holds what a commit held. Returns what
// broke, or an empty text.
std::string check_recovered_image(const std::vector<uint8_t>& image);

// What a reader sees of every live entry of a handle.
SeenTree seen_tree(const engine::TarnelCore& t);

// The variable and form tree pages of an image opened with the fixture's key, in file order.
std::vector<file_format::SecureNodePlace> tree_pages(const std::vector<uint8_t>& image);

// Zeroes the 512-byte sector that holds the byte 100 bytes into the page at offset: the page
// no longer reads.
void zero_sector_in_page(std::vector<uint8_t>& image, uint64_t offset);

// Damage to the variable and form trees that leaves part of the newest commit's tree readable:
// what recovery may give back, and what it must name as lost.
//
// The fixture's image with the newest commit's leaf of secret variables damaged: the node
// above it and the leaf of plain variables (shared with the first commit) still read.
std::vector<uint8_t> newest_secret_leaf_damaged();
// A tarnel of two commits (the second deletes a plain variable, changes a secret and adds one)
// whose first commit's tree pages were never wiped, as when the machine stops right after the
// second header is written, with the second commit's leaf of secrets damaged.
std::vector<uint8_t> unwiped_older_tree_newest_leaf_damaged();
// A tarnel whose plain variables fill three leaves below one node, then a commit that changes
// only the last of them (the first two leaves are shared by both commits), with the middle
// leaf damaged: the first of its names is known from the node above it, the others from no
// page at all.
struct ManyLeavesDamage {
  std::vector<uint8_t> image;
  std::vector<std::string> lost_leaf_names;  // the names the damaged middle leaf held
};
ManyLeavesDamage many_leaves_middle_leaf_damaged();

}  // namespace tarnel::test_support
