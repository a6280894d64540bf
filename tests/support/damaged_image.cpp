/*
 * Builds container images with a known history of two commits and judges what opening or
 * recovering a damaged copy of them yields. After each commit the files, variables and forms that
 * can be seen are recorded, and the checks compare a damaged image's state with these two records.
 * One check opens the image and commits on top of it; the other compares the recovery report with
 * the salvaged container. Both return an empty text when the result is acceptable and otherwise
 * say what is wrong, while a fixture that cannot be built aborts the process. The remaining
 * functions find tree pages by scanning and zero a sector in a chosen variable leaf.
 */
#include "support/damaged_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include "page_api/secure_string.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/variable_btree.h"

namespace tarnel::test_support {
namespace {

using engine::OwnerSigningKeyPair;
using engine::Tarnel;
using model::FormFieldKind;
using model::TarnelPath;
using model::VariableName;

// The one key for creating, opening, scanning and recovering, so an image made by any function
// here can be handed to either check.
constexpr std::array<uint8_t, 32> kKey{9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A fixture that cannot be built is a fault of the test itself.
template <typename R>
void require(const R& result, const char* what) {
  // Takes whatever tests as true or false: a result, a pointer or a plain bool. Since it does not
  // return on failure, callers may dereference the value right after it.
  if (!result) {
    std::fprintf(stderr, "damage fixture: %s failed\n", what);
    std::abort();
  }
}

TarnelPath P(std::string_view text) {
  auto path = TarnelPath::from_api(text, false);
  require(path, "path");
  return *path;
}

// Generated once per process, so the fixture, the commits on top and the salvage share one owner
// within a run, while another run has another key. Callers that give a key away pass a clone,
// which leaves this one usable.
const OwnerSigningKeyPair& owner_key() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

VariableName V(std::string_view text) {
  auto name = VariableName::create(text);
  require(name, "variable name");
  return *name;
}

void set_secret(Tarnel& t, std::string_view name, std::string_view text) {
  auto secret = page_api::SecureString::try_from_slice(text);
  require(secret, "secret");
  require(t.set_secret_variable(V(name), *secret), "set secret");
}

void set_secret_field(Tarnel& t, std::string_view path, std::string_view field,
                      std::string_view text) {
  auto secret = page_api::SecureString::try_from_slice(text);
  require(secret, "secret field");
  require(t.set_form_field_secret(P(path), field, *secret), "set secret field");
}

void set_field(Tarnel& t, std::string_view path, std::string_view field, std::string_view text) {
  require(t.set_form_field(P(path), field, model::FormValue::plain(std::string(text))),
          "set field");
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The standard fixes the generator's sequence for a given seed, so the same size and seed give the
// same bytes in each run.
std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace

// Deleted entries, kept as tombstones, are left out. A file or link whose content does not read
// stays in the result without content, so damage to the content is told apart from a missing
// entry. Directories have no content either.
SeenTree seen_tree(const engine::TarnelCore& t) {
  SeenTree out;
  for (const auto& [path, entry] : t.entries()) {
    if (entry.tombstone) continue;
    SeenEntry seen{entry.kind, entry.mode, entry.size, std::nullopt};
    if (entry.kind == toc::TocEntryKind::File) {
      if (auto data = t.get_file(path))
        seen.content.emplace(data->span().begin(), data->span().end());
    } else if (entry.kind == toc::TocEntryKind::Symlink) {
      if (auto target = t.get_symlink_target(path)) seen.content = bytes_of(target->text());
    }
    out.emplace(path.text(), std::move(seen));
  }
  return out;
}

namespace {

// Whether got is the commit want: the same entries with the same kinds, modes and sizes, and
// every content that read equal to the commit's.
bool shows(const SeenTree& got, const SeenTree& want) {
  // Equal counts, together with each path of got being found in want, mean that both hold the same
  // paths; no second pass from want to got is needed.
  if (got.size() != want.size()) return false;
  for (const auto& [path, seen] : got) {
    auto it = want.find(path);
    if (it == want.end()) return false;
    const SeenEntry& w = it->second;
    if (seen.kind != w.kind || seen.mode != w.mode || seen.size != w.size) return false;
    // Content that did not read is accepted, since damage may make a file unreadable. Content that
    // did read must be exact.
    if (seen.content && seen.content != w.content) return false;
  }
  return true;
}

// Makes both commits on one container object and records what is visible after each. The entries
// are chosen so that the second commit can replace, rename, move, delete or leave alone some of
// them, which makes the two states distinguishable.
DamageFixture build_fixture() {
  DamageFixture out;
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(owner_key().try_clone().value());
  // A key slot gives the container a key directory, through which a damaged header is found.
  t.replace_key_slots(
      {keys::PasswordSlot{std::vector<uint8_t>(32, 3), std::vector<uint8_t>(48, 4), 3}}, 1);
  require(t.create_dir(P("/docs"), false), "create /docs");
  require(t.create_dir(P("/empty"), false), "create /empty");
  require(
      t.add_file_with_permissions(P("/docs/a.txt"), bytes_of("first small file\n"), 0640, false),
      "add a.txt");
  require(t.add_file_with_permissions(P("/docs/b.bin"), pseudo_random(3000, 1), 0600, false),
          "add b.bin");
  // 1200 KiB are 300 blocks of 4096 bytes, each filled with one letter: block 0 with a, block 25
  // with z, block 26 with a again. Neighbouring blocks differ, so a block read from the wrong
  // place next to it shows.
  std::vector<uint8_t> big(1200 * 1024);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>('a' + (i / 4096) % 26);
  require(t.add_file_with_permissions(P("/big.bin"), big, 0644, false), "add big.bin");
  require(t.add_symlink(P("/docs/link"), P("/docs/a.txt"), false), "add link");
  require(t.add_file_with_permissions(P("/gone.txt"), bytes_of("deleted later\n"), 0600, false),
          "add gone.txt");
  require(t.add_file_with_permissions(P("/docs/old-name.txt"), bytes_of("renamed later\n"), 0604,
                                      false),
          "add old-name.txt");
  require(t.set_variable(V("/app/theme"), "dark"), "set theme");
  require(t.set_variable(V("/app/motd"), "line one\nline two\n"), "set motd");
  set_secret(t, "/keys/api", "first api key");
  set_secret(t, "/keys/backup", "backup key that stays");
  require(t.define_form_with_description("login", "Login", "a site's login",
                                         {{"user", "User", FormFieldKind::Text, true},
                                          {"pass", "Password", FormFieldKind::Secret, true},
                                          {"site", "Site", FormFieldKind::Url, false}}),
          "define login");
  // The three records meet different ends in the second commit: the bank record is deleted, the
  // mail record gets a new password and the shop record is moved.
  for (const char* path : {"/docs/bank", "/docs/mail", "/shop"}) {
    require(t.create_form_record(P(path), "login", std::string("Login at ") + path),
            "create record");
    set_field(t, path, "user", "ada");
    set_secret_field(t, path, "pass", std::string("password of ") + path);
  }
  set_field(t, "/docs/bank", "site", "https://bank.example");
  require(t.commit(), "first commit");
  out.first = seen_tree(t);
  out.first_variables = seen_variables(t);
  out.first_forms = seen_forms(t);
  auto first_image = t.try_to_bytes();
  require(first_image, "first image");
  // Kept apart because the second commit rewrites the header, so the final image no longer holds
  // this one.
  out.first_header.assign(
      first_image->begin(),
      first_image->begin() + static_cast<ptrdiff_t>(file_format::kFileHeaderSize));

  require(t.add_file_with_permissions(P("/docs/b.bin"), pseudo_random(2500, 2), 0600, true),
          "replace b.bin");
  require(t.create_dir(P("/new"), false), "create /new");
  require(t.add_file_with_permissions(P("/new/c.txt"), bytes_of("added later\n"), 0600, false),
          "add c.txt");
  require(t.remove_dir(P("/empty")), "remove /empty");
  require(t.delete_entry(P("/gone.txt")), "delete gone.txt");
  require(t.rename(P("/docs/old-name.txt"), P("/new/renamed.txt")), "rename old-name.txt");
  // Only the secrets change: the plain leaf is shared by both commits.
  set_secret(t, "/keys/api", "second api key, replacing the first");
  set_secret(t, "/keys/new", "a key added later");
  // The same alias is defined again, without the site field and with a note field. A state that
  // pairs one commit's definition with the other's records therefore matches neither.
  require(t.define_form_with_description("login", "Login", "with a note",
                                         {{"user", "User", FormFieldKind::Text, true},
                                          {"pass", "Password", FormFieldKind::Secret, true},
                                          {"note", "Note", FormFieldKind::Notes, false}}),
          "revise login");
  set_secret_field(t, "/docs/mail", "pass", "a new mail password");
  require(t.create_form_record(P("/new/shop"), "login", "Second shop"), "create record");
  set_field(t, "/new/shop", "note", "added with the second commit");
  const std::vector<engine::Forms::Move> moves{{P("/shop"), P("/new/old-shop")}};
  require(t.move_form_records(moves), "move record");
  require(t.delete_form_record(P("/docs/bank")), "delete record");
  require(t.commit(), "second commit");
  out.second = seen_tree(t);
  out.second_variables = seen_variables(t);
  out.second_forms = seen_forms(t);
  auto image = t.try_to_bytes();
  require(image, "image");
  out.image = std::move(*image);

  // Every structure of the format starts with "TNX1"; wiped slots hold zeros.
  const std::string_view bytes(reinterpret_cast<const char*>(out.image.data()), out.image.size());
  // The search starts at 1 to leave out the header at offset 0; the list holds only what follows
  // it.
  for (size_t at = bytes.find("TNX1", 1); at != std::string_view::npos;
       at = bytes.find("TNX1", at + 1))
    out.structures.push_back(at);
  return out;
}

}  // namespace

// Built at the first call and shared by all later ones. It is const, so a test that damages the
// image works on a copy.
const DamageFixture& damage_fixture() {
  static const DamageFixture f = build_fixture();
  return f;
}

const std::array<uint8_t, 32>& damage_fixture_key() {
  return kKey;
}

// Accepts three outcomes: a refusal that gives a message, a state equal to one commit whose next
// commit fails cleanly, or such a state whose next commit succeeds and keeps all that read before.
std::string check_damaged_image(std::vector<uint8_t> image) {
  const DamageFixture& f = damage_fixture();
  auto opened = Tarnel::open_bytes_with_key_options(std::move(image), kKey, {});
  if (!opened) return opened.error().message().empty() ? "refused without a message" : "";
  Tarnel& t = *opened;
  // Recorded before anything is added, because the same container is changed below and these are
  // the reference for the reopened one.
  const SeenTree before = seen_tree(t);
  const SeenVariables variables = seen_variables(t);
  const SeenForms forms = seen_forms(t);
  // Variables and forms that do not read are reported, not guessed at; those that read belong
  // to the commit the files show.
  const bool variables_read = variables.error.empty();
  const bool forms_read = forms.error.empty();
  auto matches = [&](const SeenTree& files, const SeenVariables& vars,
                     const SeenForms& form_state) {
    // Files, variables and forms must come from the same commit. Files of the second with
    // variables of the first fail both calls, even though each part alone is genuine.
    return shows(before, files) && (!variables_read || variables == vars) &&
           (!forms_read || forms == form_state);
  };
  if (!matches(f.second, f.second_variables, f.second_forms) &&
      !matches(f.first, f.first_variables, f.first_forms))
    return "opened a state that is neither commit";

  // A commit on top: it may fail cleanly, but once it succeeds nothing that read may be lost.
  const auto after_text = bytes_of("after the damage\n");
  t.install_owner_signing_key(owner_key().try_clone().value());
  if (!t.add_file_with_permissions(P("/after.txt"), after_text, 0600, false)) return "";
  // Variables and forms that did not read are left untouched here, and their comparison after
  // reopening is skipped by the same flags.
  if (variables_read && !t.set_variable(V("/app/after"), "set after the damage")) return "";
  if (forms_read && !t.create_form_record(P("/after-record"), "login", "made after the damage"))
    return "";
  // The dividing line of this check: a failure up to here is acceptable, but once the commit has
  // succeeded each later failure is reported.
  if (!t.commit()) return "";
  auto bytes = t.try_to_bytes();
  if (!bytes) return "the committed image cannot be read back";
  auto again = Tarnel::open_bytes_with_key_options(std::move(*bytes), kKey, {});
  if (!again) return "the commit made on top does not reopen: " + again.error().message();
  SeenTree after = seen_tree(*again);
  auto added = after.find("/after.txt");
  if (added == after.end() || added->second.content != after_text)
    return "the file committed on top is lost";
  // With the added file taken out, what remains has to match the entries seen before the commit.
  after.erase(added);
  if (variables_read) {
    SeenVariables want = variables;
    want.values.emplace("/app/after",
                        SeenVariable{model::VariableSensitivity::Normal, "set after the damage"});
    if (seen_variables(*again) != want) return "the commit on top changed the variables";
  }
  if (forms_read) {
    SeenForms want = forms;
    // Looked up in the opened container and not written down as a constant, because the two
    // commits hold different definitions of this form and either may be the one that opened.
    auto login = t.resolve_form_definition("login");
    if (!login) return "the form on top does not resolve";
    want.records.emplace(
        "/after-record",
        SeenRecord{
            "made after the damage", login->type_id.text(), login->alias, login->revision, {}});
    if (seen_forms(*again) != want) return "the commit on top changed the forms";
  }
  if (after.size() != before.size()) return "the commit on top changed the entries";
  for (const auto& [path, seen] : before) {
    auto it = after.find(path);
    if (it == after.end()) return "the commit on top lost " + path;
    // A file that was unreadable before the commit has no reference content, so only its presence
    // is required.
    if (seen.content && it->second.content != seen.content)
      return "the commit on top changed the bytes of " + path;
  }
  return "";
}

// Runs the recovery report and the salvage separately on the same image and holds them against
// each other in both directions: what is listed must be salvaged, and what is salvaged must be
// listed or be a parent directory. After that, contents, variables and forms are compared with the
// two commits.
std::string check_recovered_image(const std::vector<uint8_t>& image) {
  const DamageFixture& f = damage_fixture();
  const recovery::RecoveryReport report = recovery::recover_bytes(image, kKey);
  if (report.intact_count != report.entries.size()) return "the intact count is not the list's";
  auto salvaged = recovery::salvage_bytes(image, kKey, owner_key());
  if (!salvaged) return "salvage failed: " + salvaged.error().message();
  const SeenTree got = seen_tree(*salvaged);

  // The pointers refer into report.entries, which is const and outlives the map.
  std::map<std::string, const toc::TarnelEntry*> listed;
  for (const auto& entry : report.entries)
    listed.emplace(entry.path.text(), &entry);
  for (const auto& [path, entry] : listed) {
    auto it = got.find(path);
    if (it == got.end()) return "listed as intact but not salvaged: " + path;
    // The report numbers kinds one lower than TocEntryKind does: a listed 0 is compared as the
    // enumerator with value 1.
    const auto kind = static_cast<toc::TocEntryKind>(entry->kind + 1);
    if (it->second.kind != kind || it->second.mode != entry->permissions ||
        (kind != toc::TocEntryKind::Directory && it->second.size != entry->size)) {
      return "salvaged otherwise than listed: " + path;
    }
  }
  const SeenForms salvaged_forms = seen_forms(*salvaged);
  for (const auto& [path, seen] : got) {
    if (!listed.contains(path)) {
      // Only a directory made for what lies below it: an entry or a form record.
      const auto below = [&](const auto& map) {
        // The map is ordered, so the first key not less than the path with its slash is the only
        // one to look at. For /new that may be /new/c.txt; the slash keeps a sibling such as
        // /newer from counting as below it.
        auto it = map.lower_bound(path + "/");
        return it != map.end() && it->first.starts_with(path + "/");
      };
      const bool parent = seen.kind == toc::TocEntryKind::Directory && seen.mode == 0700 &&
                          (below(got) || below(salvaged_forms.records));
      if (!parent) return "salvaged but not listed: " + path;
      continue;
    }
    if (seen.kind == toc::TocEntryKind::Directory) continue;
    if (!seen.content) return "salvaged without content: " + path;
    // Each path is judged on its own, so unlike an opened image a salvaged one may mix commits:
    // b.bin may hold the 3000 bytes of the first or the 2500 of the second.
    const auto in_first = f.first.find(path);
    const auto in_second = f.second.find(path);
    const bool known = (in_first != f.first.end() && in_first->second.content == seen.content) ||
                       (in_second != f.second.end() && in_second->second.content == seen.content);
    if (!known) return "salvaged bytes the fixture never held: " + path;
    // With the newest contents tree intact, deletions are known, so /gone.txt or
    // /docs/old-name.txt must not reappear. Without it their return is accepted.
    if (report.latest_contents_tree_intact && in_second == f.second.end()) {
      return "a deleted or renamed entry came back: " + path;
    }
  }
  const SeenVariables variables = seen_variables(*salvaged);
  if (!variables.error.empty()) return "the salvaged variables do not read: " + variables.error;
  if (variables.values.size() != report.variable_count) return "salvage lost variables";
  // A newer commit wipes the tree pages it supersedes: an older commit's tree may come back
  // without what was replaced, but whatever comes back is what a commit held.
  for (const auto& [name, value] : variables.values) {
    const auto in_first = f.first_variables.values.find(name);
    const auto in_second = f.second_variables.values.find(name);
    // Judged name by name: /keys/api may hold either commit's secret, while /keys/new can only
    // match the second commit's.
    if ((in_first == f.first_variables.values.end() || in_first->second != value) &&
        (in_second == f.second_variables.values.end() || in_second->second != value)) {
      return "a salvaged variable holds what no commit held: " + name;
    }
  }
  const SeenForms forms = seen_forms(*salvaged);
  if (!forms.error.empty()) return "the salvaged forms do not read: " + forms.error;
  if (forms.records.size() != report.form_item_count) return "salvage lost form records";
  for (const auto& [key, definition] : forms.definitions) {
    const auto a = f.first_forms.definitions.find(key);
    const auto b = f.second_forms.definitions.find(key);
    if ((a == f.first_forms.definitions.end() || a->second != definition) &&
        (b == f.second_forms.definitions.end() || b->second != definition)) {
      return "a salvaged form definition no commit held: " + key;
    }
  }
  // The path is part of the match: /shop is accepted only as the first commit's record and
  // /new/old-shop only as the second's.
  for (const auto& [path, record] : forms.records) {
    const auto a = f.first_forms.records.find(path);
    const auto b = f.second_forms.records.find(path);
    if ((a == f.first_forms.records.end() || a->second != record) &&
        (b == f.second_forms.records.end() || b->second != record)) {
      return "a salvaged form record holds what no commit held: " + path;
    }
  }
  return "";
}

// Lists the tree pages the scanner finds in the image, in the order it reports them. Plain records
// go to the first callback and are ignored. A scan that fails aborts, so this is for images whose
// pages can still be scanned.
std::vector<file_format::SecureNodePlace> tree_pages(const std::vector<uint8_t>& image) {
  file_format::MemoryImage memory(image);
  auto scanner = file_format::PageScanner::create(memory, kKey);
  require(scanner, "scanner");
  std::vector<file_format::SecureNodePlace> out;
  require(
      scanner->for_each_record([](const file_format::RecordView&) {},
                               [&](const file_format::SecureNodePlace& p) { out.push_back(p); }),
      "scan");
  return out;
}

void zero_sector_in_page(std::vector<uint8_t>& image, uint64_t offset) {
  // Rounds down to the start of the sector holding byte offset + 100. For offset 1000 that is 1100
  // / 512 = 2, so bytes 1024 to 1535 are cleared. The image must reach the end of that sector.
  const uint64_t sector = (offset + 100) / 512 * 512;
  std::fill_n(image.begin() + static_cast<ptrdiff_t>(sector), 512, 0);
}

namespace {

// The variable leaf written last: the newest commit writes its leaves in key order, secrets
// after plain values.
uint64_t last_variable_leaf(const std::vector<uint8_t>& image) {
  const file_format::SecureNodePlace* last = nullptr;
  const auto pages = tree_pages(image);
  for (const auto& p : pages) {
    // The highest sequence marks the page written last, wherever it lies in the file. The pointer
    // refers into pages, which must therefore stay alive until the offset has been read.
    if (p.kind == file_format::ObjectKind::VariableLeaf && (!last || p.sequence > last->sequence))
      last = &p;
  }
  require(last != nullptr, "a variable leaf");
  return last->page_offset;
}

}  // namespace

// By the order of writing, the damaged leaf is the one with the second commit's secrets. The plain
// leaf shared by both commits is not touched.
std::vector<uint8_t> newest_secret_leaf_damaged() {
  std::vector<uint8_t> image = damage_fixture().image;
  zero_sector_in_page(image, last_variable_leaf(image));
  return image;
}

// Makes an image in which the first commit's variable tree is still whole next to a second commit
// whose last leaf is damaged, so there is an older tree to fall back on.
std::vector<uint8_t> unwiped_older_tree_newest_leaf_damaged() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(owner_key().try_clone().value());
  require(t.set_variable(V("/app/a"), "one"), "set a");
  require(t.set_variable(V("/app/b"), "two"), "set b");
  require(t.set_variable(V("/app/c"), "three"), "set c");
  set_secret(t, "/keys/s1", "first secret");
  set_secret(t, "/keys/s2", "second secret");
  require(t.commit(), "first commit");
  auto first = t.try_to_bytes();
  require(first, "first image");
  // One name deleted, one secret changed and one added: from the values that come back a test can
  // tell which commit they belong to.
  require(t.delete_variable(V("/app/b")), "delete b");
  set_secret(t, "/keys/s1", "first secret, changed");
  set_secret(t, "/keys/s3", "third secret");
  require(t.commit(), "second commit");
  auto image = t.try_to_bytes();
  require(image, "image");
  // The second commit appended to the first one's bytes and wiped its superseded tree pages:
  // put those back.
  const auto zero = [](std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  };
  // Only the length both images share is compared, cut to whole sectors: with 5000 and 9000 bytes
  // it is 5000 / 512 = 9 sectors, or 4608 bytes.
  const size_t end = std::min(first->size(), image->size()) / 512 * 512;
  for (size_t at = 0; at < end; at += 512) {
    // Past the header, which the second commit rewrote.
    const size_t from = std::max<size_t>(at, file_format::kFileHeaderSize);
    // Both spans cover the same bytes, up to the end of the current sector. The length relies on
    // the header being no longer than one sector, as otherwise the subtraction would wrap.
    const std::span<uint8_t> now(image->data() + from, at + 512 - from);
    const std::span<const uint8_t> before(first->data() + from, at + 512 - from);
    // A sector is restored only where it is now all zeros and held data before, which is the mark
    // of a wipe. Sectors that hold data now are kept, so the second commit stays as written.
    if (zero(now) && !zero(before)) std::copy(before.begin(), before.end(), now.begin());
  }
  // Has to follow the loop, which fills zeroed sectors from the first image and could undo the
  // damage.
  zero_sector_in_page(*image, last_variable_leaf(*image));
  return std::move(*image);
}

// Damages the middle one of three variable leaves and returns the image with the names that leaf
// held, so a test knows exactly which variables may be missing.
ManyLeavesDamage many_leaves_middle_leaf_damaged() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(owner_key().try_clone().value());
  // About 300 KiB of plain values: three leaves of at most 124 KiB.
  const std::string value(1000, 'v');
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // Three digits with leading zeros make the order of the names the order of the numbers: v099
    // comes before v100, where v99 would come after it.
    std::snprintf(name, sizeof name, "/many/v%03d", i);
    require(t.set_variable(V(name), value), "set many");
  }
  require(t.commit(), "first commit");
  // Changing only the last name rewrites the last leaf and leaves the first two shared by both
  // commits.
  require(t.set_variable(V("/many/v299"), "changed"), "change the last");
  require(t.commit(), "second commit");
  auto image = t.try_to_bytes();
  require(image, "image");
  std::vector<file_format::SecureNodePlace> leaves;
  for (const auto& p : tree_pages(*image)) {
    if (p.kind == file_format::ObjectKind::VariableLeaf) leaves.push_back(p);
  }
  // Two shared leaves and the new last one. The first commit's last leaf does not count, because
  // the second commit wiped it when replacing it.
  require(leaves.size() == 3, "three leaves");
  // The shared leaves lie first in the file, in key order.
  ManyLeavesDamage out;
  file_format::MemoryImage memory(*image);
  auto scanner = file_format::PageScanner::create(memory, kKey);
  require(scanner, "scanner");
  // The payload is read and its names are collected while the page is whole; after the sector is
  // zeroed below, the leaf could no longer tell what it held.
  auto payload = scanner->secure_object_payload_at(
      leaves[1].page_offset,
      {file_format::ObjectKind::VariableLeaf, file_format::ObjectKind::VariableInternal});
  require(payload, "middle leaf");
  auto node = toc::decode_variable_node_secure(*payload);
  require(node && node->entries(), "middle leaf decodes");
  // The pointer refers into node, so node has to live until the names have been copied out as
  // text.
  const auto* entries = node->entries();
  for (const auto& [name, v] : *entries)
    out.lost_leaf_names.push_back(name.text());
  zero_sector_in_page(*image, leaves[1].page_offset);
  out.image = std::move(*image);
  return out;
}

}  // namespace tarnel::test_support
