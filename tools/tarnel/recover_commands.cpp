// tarnel recover FILE and tarnel salvage FILE OUT: what of a damaged tarnel still reads, and
// a new tarnel made of it. The damaged file is only read, never written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_io.h"
#include "messages.h"
#include "new_file.h"
#include "progress.h"
#include "secret_text.h"
#include "value_input.h"
#include "vault_session.h"

namespace tarnel::tool {
namespace {

// The raw content key as hex from --key-fd N (one line), for a tarnel whose slots no longer
// open.
Result<Buffer> content_key_from_fd(const std::string& fd_text) {
  auto fd = parse_number("key-fd", fd_text);
  if (!fd) return std::unexpected(fd.error());
  // Checked before the cast below, which would otherwise turn a larger number into some other
  // descriptor.
  if (*fd > INT32_MAX) return wrong_call("--key-fd is out of range");
  auto hex = read_secret_line(static_cast<int>(*fd));
  if (!hex) return std::unexpected(hex.error());
  auto key = required(vault_key_hex_decode(hex->data(), hex->size()));
  if (!key) return std::unexpected(key.error());
  return key;
}

// The sequence is used only for origin 2. An origin outside 1 to 3 reads as "not found".
std::string tree_source(uint32_t origin, uint64_t sequence) {
  switch (origin) {
    case 1:
      return "from the newest commit";
    case 2:
      return "from the older commit " + std::to_string(sequence);
    case 3:
      return "from the page scan";
    default:
      return "not found";
  }
}

// Adds what partial reading means for the text. A partial tree with origin 1 and a rest from
// origin 2, sequence 7, gives "from the newest commit, in part; the rest from the older commit 7".
// A rest_origin of 0 means there is no second source to name.
std::string tree_source(const proto::RecoveryTreeSource& source) {
  std::string out = tree_source(source.origin(), source.sequence());
  if (!source.partial()) return out;
  out += ", in part";
  if (source.rest_origin() != 0)
    out += "; the rest " + tree_source(source.rest_origin(), source.rest_sequence());
  return out;
}

// True when the tree came from an older commit or the page scan. A tree with no source at all is
// not "elsewhere", so it is reported by tree_source() as "not found" and not by print_unread().
bool elsewhere(const proto::RecoveryTreeSource& source) {
  return source.origin() == 2 || source.origin() == 3;
}

// A partial tree counts even if its origin is the newest commit.
bool not_whole(const proto::RecoveryTreeSource& source) {
  return source.partial() || elsewhere(source);
}

// Prints at most one line per tree. Partial is tested first, so a tree that is both partial and
// from an older commit gets the "did not read whole" line; a whole tree from the newest commit
// prints nothing.
void print_unread(std::FILE* out, const proto::RecoveryTreeSource& source, const char* tree) {
  if (source.partial()) {
    std::fprintf(out, "  The newest commit's %s tree did not read whole\n", tree);
  } else if (elsewhere(source)) {
    std::fprintf(out, "  The newest commit's %s tree did not read\n", tree);
  }
}

// The result starts with a space because it is appended straight after the item's name. It is
// empty when the name needs no remark, as for an item named by the newest commit.
std::string named_by(const proto::RecoveryTreeSource& source) {
  if (source.origin() == 2)
    return " (named by the older commit " + std::to_string(source.sequence()) + ")";
  if (source.origin() == 3) return " (named by a page the scan found)";
  return "";
}

// The report's own flag decides first; the source's partial mark only qualifies a tree that was
// recovered.
const char* recovered(const proto::RecoveryTreeSource& source, bool yes) {
  if (!yes) return "not recovered";
  return source.partial() ? "recovered in part" : "recovered";
}

// Kinds 1 to 3 have their own word and any other number reads as "form record", so a new kind
// needs a case here.
const char* lost_kind(uint32_t kind) {
  switch (kind) {
    case 1:
      return "file";
    case 2:
      return "symlink";
    case 3:
      return "variable";
    default:
      return "form record";
  }
}

// The report's text as the library renders it for an open handle, from the analysis message;
// whether everything the newest commit names came back whole.
Result<bool> print_report(Context& context, const Buffer& report, bool list, uint64_t limit) {
  // Parsed before anything is printed, so a malformed report leaves no half-written text on the
  // output.
  auto message = parse_message<proto::RecoveryReport>(report);
  if (!message) return std::unexpected(message.error());
  const auto& entries = message->entries();
  // The printf formats below use %llu, while uint64_t may be another type of the same width; the
  // conversion keeps argument and format in step on each platform.
  const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  const auto partial = count(message->partial_files());
  const auto corrupt = count(message->corrupt_records());
  std::FILE* out = context.out;
  std::fprintf(out, "Recovery report\n\nSummary:\n");
  std::fprintf(out, "  Intact files: %llu\n  Partial files: %llu\n  Corrupt records: %llu\n",
               count(message->intact_files()), partial, corrupt);
  std::fprintf(out, "  Latest TOC: %s\n",
               message->latest_tree_intact() ? "intact" : "not used or damaged");
  std::fprintf(out, "  Variables: %llu (%s)\n", count(message->variables()),
               recovered(message->variables_source(), message->variables_recovered()));
  std::fprintf(out, "  Forms: %llu definitions, %llu items (%s)\n",
               count(message->form_definitions()), count(message->form_items()),
               recovered(message->forms_source(), message->forms_recovered()));
  // Sequence 0 stands for "no commit found", not for a commit numbered 0.
  if (message->newest_commit_sequence() == 0) {
    std::fprintf(out, "  Newest commit: none found\n");
  } else {
    std::fprintf(out, "  Newest commit: sequence %llu\n", count(message->newest_commit_sequence()));
  }
  std::fprintf(out, "  Contents tree: %s\n", tree_source(message->contents_source()).c_str());
  std::fprintf(out, "  Variable tree: %s\n", tree_source(message->variables_source()).c_str());
  std::fprintf(out, "  Form tree: %s\n", tree_source(message->forms_source()).c_str());
  if (list) {
    std::fprintf(out, "\nIntact:\n");
    const auto total = static_cast<size_t>(entries.size());
    // A limit of 0 means no limit. With 5 entries and a limit of 2, two paths are printed,
    // followed by "... 3 more intact files omitted".
    const size_t shown = limit == 0 ? total : std::min<size_t>(total, static_cast<size_t>(limit));
    for (size_t i = 0; i < shown; ++i)
      std::fprintf(out, "  %s\n", entries[static_cast<int>(i)].path().c_str());
    if (total > shown) std::fprintf(out, "  ... %zu more intact files omitted\n", total - shown);
  }
  // Despite the name this also covers a tree of the newest commit that was read in part.
  const bool older_trees = not_whole(message->contents_source()) ||
                           not_whole(message->variables_source()) ||
                           not_whole(message->forms_source());
  // Any one reason opens the section, so the heading never stands alone for counts, lost items or
  // later writes. A new kind of line below needs its condition added here too, or it stays hidden
  // when nothing else is wrong.
  if (partial > 0 || corrupt > 0 || message->lost_size() > 0 || older_trees ||
      message->later_writes()) {
    std::fprintf(out, "\nAttention required:\n");
    if (partial > 0) std::fprintf(out, "  Partial files detected: %llu\n", partial);
    if (corrupt > 0) std::fprintf(out, "  Corrupt records detected: %llu\n", corrupt);
    if (message->later_writes())
      std::fprintf(out, "  Pages written after the newest commit: a later commit is lost\n");
    print_unread(out, message->contents_source(), "contents");
    print_unread(out, message->variables_source(), "variable");
    print_unread(out, message->forms_source(), "form");
    for (const auto& item : message->lost())
      std::fprintf(out, "  Not recovered whole: %s %s%s\n", lost_kind(item.kind()),
                   item.name().c_str(), named_by(item.named_by()).c_str());
  }
  // The library's own verdict, not one worked out from the lines printed above. judged() turns it
  // into the command's status.
  return message->complete();
}

// The exit status of a report: 1 unless everything the newest commit names came back whole.
Status judged(const Result<bool>& complete, const std::string& path) {
  // Two different failures: an error here means the report could not be read, while a false value
  // means it was printed in full but something was lost. The second still fails the command, so
  // scripts can rely on the exit status.
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return failed(path + ": not everything of its newest commit came back whole");
  return {};
}

// The analysis of the file read in pieces, with the raw content key.
Status scan_and_print(Context& context, const std::string& path, const Buffer& key, bool list,
                      uint64_t limit) {
  auto report = required(tarnel_recovery_scan_path(bytes_of(path), path.size(), key.bytes().data(),
                                                   key.bytes().size()));
  if (!report) return std::unexpected(report.error());
  return judged(print_report(context, *report, list, limit), path);
}

// Without the option the result is 0, which print_report() takes as "show all"; an explicit
// --limit 0 therefore does the same.
Result<uint64_t> limit_option(const Args& args) {
  if (auto text = args.value("limit")) return parse_number("limit", *text);
  return uint64_t{0};
}

Status run_recover(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const bool list = args.flag("list");
  auto limit = limit_option(args);
  // A bad limit is refused before any key is read or password asked for.
  if (!limit) return std::unexpected(limit.error());
  // With a raw key the password is not asked for at all. Both branches end in the same
  // print_report() and judged() pair, so the output and exit status do not depend on how the file
  // was unlocked.
  if (auto fd = args.value("key-fd")) {
    auto key = content_key_from_fd(*fd);
    if (!key) return std::unexpected(key.error());
    return scan_and_print(context, path, *key, list, *limit);
  }
  auto password = context.password("Password for " + path + ": ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  // The key is unlocked from the file's slots (or the vault's copy of its key directory) and
  // the file read a window at a time, whatever the auto-open scope: nothing is cached.
  auto report = required(tarnel_recovery_scan_path_password(bytes_of(path), path.size(),
                                                            password->data(), password->size()));
  if (!report) return std::unexpected(report.error());
  return judged(print_report(context, *report, list, *limit), path);
}

// The owner signing key the salvaged tarnel is signed with: the vault's default one when the
// vault opens without asking, else a new one (the next commit through the vault re-signs).
Result<SigningKeyPtr> salvage_signing_key() {
  if (auto vault = open_vault_quietly()) {
    static constexpr std::string_view kDefault = "default";
    SigningKeyPtr key(
        vault_directory_load_owner_signing_key(vault->get(), bytes_of(kDefault), kDefault.size()));
    // A null key is no error here: control falls through to the generated key, just as when the
    // vault does not open. Only a failed generation fails the salvage.
    if (key) return key;
  }
  SigningKeyPtr key(key_signing_generate());
  if (!key) return library_failure();
  return key;
}

// Works in a fixed order: gather the secrets, salvage into a new tarnel in memory, give it a
// password, commit, count its entries, and write it out last. Each step returns on failure, so an
// error before the final write leaves no output made by this command.
Status run_salvage(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const std::string& out = args.arg(1);
  // Tested first, so that nobody types a password or waits through a long salvage only to learn
  // that the output name is taken.
  if (access(out.c_str(), F_OK) == 0) return failed(out + " already exists; nothing was written");
  std::optional<Buffer> key;
  std::optional<SecretText> password;
  if (auto fd = args.value("key-fd")) {
    // Done before the content key is read, so a failure here returns without having consumed
    // anything from the key's descriptor.
    if (auto checked = check_second_secret(context, args, "new-password-fd", "new password");
        !checked) {
      return checked;
    }
    auto from_fd = content_key_from_fd(*fd);
    if (!from_fd) return std::unexpected(from_fd.error());
    // Whether key holds a value later selects the salvage call. In this branch password is the new
    // one for OUT; in the other it is the existing one, used both to unlock FILE and to protect
    // OUT.
    key = std::move(*from_fd);
    auto chosen = read_second_secret(context, args, "new-password-fd",
                                     "New password for " + out + ": ", PasswordUse::New);
    if (!chosen) return std::unexpected(chosen.error());
    password = std::move(*chosen);
  } else {
    auto given = context.password("Password for " + path + ": ", PasswordUse::Existing);
    if (!given) return std::unexpected(given.error());
    password = std::move(*given);
  }
  // Covers both branches, since either password ends up as the one that opens OUT.
  if (password->empty()) return failed("the password is empty; nothing was written");
  auto signing_key = salvage_signing_key();
  if (!signing_key) return std::unexpected(signing_key.error());
  // The damaged file is read a window at a time; only the new tarnel is held in memory. With
  // the password, its key is unlocked from the file's slots (or the vault's copy of its key
  // directory).
  Progress progress(context.progress_enabled(), "salvaging", context.err);
  struct stat damaged {};
  // A failed stat is not fatal here: with size 0 the waiting line just leaves out how much was
  // read, and the library call below reports any real problem with the file.
  const uint64_t size =
      stat(path.c_str(), &damaged) == 0 ? static_cast<uint64_t>(damaged.st_size) : 0;
  // Must come before the ticker starts, because its thread reads the baselines set here. The false
  // argument takes the bytes done from the library's counters alone and not from the process's
  // writes, as the result is built in memory.
  progress.follow_library_work("reading " + path, false, size);
  progress.tick_while_running();
  TarnelPtr salvaged(
      key ? tarnel_recovery_salvage_path(bytes_of(path), path.size(), key->bytes().data(),
                                         key->bytes().size(), signing_key->get())
          : tarnel_recovery_salvage_path_password(bytes_of(path), path.size(), password->data(),
                                                  password->size(), signing_key->get()));
  // Returning here destroys progress, which stops the ticker and erases the unfinished line before
  // the error is shown.
  if (!salvaged) return library_failure();
  // Called as soon as the salvage returns, so the time and rate in the summary leave out the
  // commit and the writing of OUT.
  progress.finish("salvaged");
  // The salvaged tarnel has no slot of its own: without one only the raw key would open it.
  if (tarnel_add_password(salvaged.get(), password->data(), password->size()) == UINT64_MAX) {
    return library_failure();
  }
  if (!tarnel_commit(salvaged.get())) return library_failure();
  static constexpr std::string_view kRoot = "/";
  // Needed only for the count in the closing message. Listing before the write means a failure
  // here still leaves OUT unwritten.
  auto entries = required(tarnel_list(salvaged.get(), bytes_of(kRoot), kRoot.size(), true));
  if (!entries) return std::unexpected(entries.error());
  auto listed = parse_message<proto::TarnelEntryList>(*entries);
  if (!listed) return std::unexpected(listed.error());
  // Written out a piece at a time: the new image is never held twice.
  if (!tarnel_write_new_file(salvaged.get(), bytes_of(out), out.size())) return library_failure();
  // Reached only once OUT has been written. The wording follows the same --key-fd choice that
  // decided which password was used.
  std::fprintf(context.out, "salvaged %d entries of %s into %s (it opens with %s)\n",
               listed->entries_size(), path.c_str(), out.c_str(),
               args.value("key-fd") ? "the new password" : "the same password");
  return {};
}

// The names must match the strings the run functions look up: "list" is read with args.flag(),
// while the entries marked true are read with args.value().
constexpr OptionSpec kRecoverOptions[] = {{"list"}, {"limit", true}, {"key-fd", true}};
constexpr OptionSpec kSalvageOptions[] = {{"key-fd", true}, {"new-password-fd", true}};

// The argument bounds match what the run functions index: run_recover uses arg(0), run_salvage
// arg(0) and arg(1). Changing one side means changing the other. The help texts also promise
// behaviour, such as the exit status set by judged(), and should move with the code.
constexpr Command kRecoverCommands[] = {
    {.name = "recover",
     .synopsis = "FILE [--list] [--limit N] [--key-fd N]",
     .summary = "report what of a tarnel still reads",
     .help =
         "Reads FILE (never writes it) and prints the recovery report: how many files read back\n"
         "intact or only in part, how many damaged records were met, whether the newest table of\n"
         "contents read, how many variables and form items came back, the newest signed commit\n"
         "found, where each tree came from, and by path or name every file, link, variable and\n"
         "form record of that commit that did not come back whole (where a name is known only\n"
         "from an older commit or a page the scan found, the line says so). --list lists the "
         "recovered paths (at most N with\n"
         "--limit N). The password unlocks the content key (from the file's key slots or the\n"
         "vault's copy of its key directory) and the file is read a window at a time, never\n"
         "whole into memory; nothing is cached. --key-fd N reads the raw content key as hex\n"
         "instead. Exits 1 unless everything the newest commit names came back whole.\n",
     .options = kRecoverOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_recover,
     .order = 88},
    {.name = "salvage",
     .synopsis = "FILE OUT [--key-fd N [--new-password-fd N]]",
     .summary = "copy what of a damaged tarnel reads into a new one",
     .help =
         "Writes a new tarnel OUT (which must not exist; mode 0600) holding every directory,\n"
         "file and symlink of FILE that reads intact, its variables and its forms; FILE is only\n"
         "read, a window at a time, and never a file shorter than it was is written. OUT keeps\n"
         "FILE's id and content key and opens with the same password. With\n"
         "--key-fd N the raw content key is read as hex from descriptor N and OUT gets a new\n"
         "password (from --new-password-fd N, or asked twice on the terminal).\n",
     .options = kSalvageOptions,
     .min_args = 2,
     .max_args = 2,
     .run = run_salvage,
     .order = 89},
};
// Nothing in these functions is called by name from outside the unnamed namespace; the commands
// are reached through the .run pointers in the table given to this object. It has static lifetime,
// and so does the table.
const RegisterCommands registered{kRecoverCommands};

}  // namespace
}  // namespace tarnel::tool
