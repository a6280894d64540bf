// Commands on a tarnel's entries: create, add, ls, cat, rm, mv, mkdir.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "command.h"
#include "host_io.h"
#include "host_tree.h"
#include "messages.h"
#include "progress.h"
#include "tarnel_file.h"
#include "tarnel_paths.h"

namespace tarnel::tool {
namespace {

// Creates a tarnel and reads or changes its entries from the command line. For create and add,
// add_sources first turns the host paths into source and target pairs, then add_all puts them into
// the open tarnel and makes the single commit. The other writing commands open the file, call the
// C interface on its handle for their paths and commit last, so a failure on the way returns
// before the commit. Failures travel back as Status or Result values, and check() turns a false
// from the library into its last failure. The table at the end ties the command names to their
// functions.
Status check(bool ok) {
  if (!ok) return library_failure();
  return {};
}

// --- add, and create with content ------------------------------------------------------

// What one command-line HOSTPATH adds, and where.
struct AddSource {
  std::string host;    // absolute host path; empty for standard input
  std::string target;  // tarnel path
};

// A symlink's target as an absolute host path.
std::string link_reaches(const std::string& link) {
  // readlink writes no terminating null and cuts a long target without saying so. A result that
  // fills all 4096 bytes may therefore be cut, and is treated like a failed read: the empty string
  // returned then matches nothing in in_proc.
  std::string target(4096, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  if (target.starts_with('/')) return normalize_absolute(target);
  // A relative target counts from the directory that holds the link: /home/u/in with target ../x
  // becomes /home/u/../x before normalising. For a link directly under the root, such as /in, the
  // part before the last slash is empty and the added "/" keeps the path absolute.
  return normalize_absolute(link.substr(0, link.rfind('/')) + "/" + target);
}

// The second test includes the slash, so that a sibling such as /process is not taken for
// something inside /proc.
bool in_proc(std::string_view path) {
  return path == "/proc" || path.starts_with("/proc/");
}

// The command line's host paths, checked before any tarnel or password is touched: what
// cannot be added whole (a FIFO, socket or device, or a link into /proc such as /dev/stdin)
// is refused here rather than skipped or stored as a link.
Result<std::vector<AddSource>> add_sources(const Args& args, size_t first, const std::string& at) {
  // Collects one source for each argument from index first on, in the order given, and stops at
  // the first one refused. It only looks at the host, so a caller can run it before opening or
  // creating anything.
  std::vector<AddSource> sources;
  const auto as = args.value("as");
  bool standard_input = false;
  const auto& given_paths = args.positionals();
  // The search starts at first, so that the arguments before it, such as the tarnel's own FILE,
  // are not taken for the "-" that --as needs. The caller must have at least first positional
  // arguments, which min_args ensures for create and add.
  if (as && std::find(given_paths.begin() + static_cast<std::ptrdiff_t>(first), given_paths.end(),
                      "-") == given_paths.end()) {
    return wrong_call("--as names the file standard input (-) becomes");
  }
  for (size_t i = first; i < args.count(); ++i) {
    const std::string& given = args.arg(i);
    if (given == "-") {
      if (!as) return wrong_call("standard input (-) needs --as PATH, the file it becomes");
      // The stream can be read through once, so a second "-" would find it already at its end.
      if (standard_input) return wrong_call("standard input (-) can be added once");
      standard_input = true;
      const std::string path = tarnel_path_argument(*as);
      // The empty host is the mark by which add_all and check_standard_input know standard input.
      // An absolute --as path is used as it is and ignores --at; a relative one goes below it:
      // with --at /docs and --as a.txt, path is "/a.txt", and its part after the slash is joined
      // to /docs.
      sources.push_back({"", as->starts_with('/') ? path : join_tarnel(at, path.substr(1))});
      continue;
    }
    auto host = absolute_host_path(given);
    if (!host) return failed(given + ": " + system_error(errno));
    struct stat st;
    // lstat judges the argument itself, so a symlink counts as a symlink whatever it points to,
    // and one whose target is missing can still be added.
    if (lstat(host->c_str(), &st) != 0) return failed(given + ": " + system_error(errno));
    const char* kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : nullptr;
    if (kind != nullptr) {
      return failed(given + " is " + kind +
                    "; only files, directories and symlinks are added (standard input goes in "
                    "with - --as PATH); nothing was added");
    }
    // The link's target has to be read here because lstat reports /dev/stdin as an ordinary
    // symlink. Stored as a link it would name a process's descriptor instead of holding any
    // content.
    if (in_proc(*host) || (S_ISLNK(st.st_mode) && in_proc(link_reaches(*host)))) {
      return failed(given + " is a link into /proc, not a file to keep (standard input goes in " +
                    "with - --as PATH); nothing was added");
    }
    // "DIR/." names the directory's contents, as for cp: they go into --at itself.
    const bool contents = given == "." || given.ends_with("/.") || *host == "/";
    // With --at /docs, "src" gets the target /docs/src while "src/." gets /docs, so the contents
    // of src land beside what is already there. The host root has no last name to be stored under
    // and is handled like "/.".
    sources.push_back({*host, contents ? at : join_tarnel(at, host_basename(*host))});
  }
  return sources;
}

// Standard input as one file: mapped when it is a regular file, else gathered in memory (the
// C interface takes a file's content whole), refused once it passes what one entry holds.
Status add_standard_input(TarnelHandle* tarnel, const std::string& target, AddCounts& counts) {
  // The stat result serves three times: it chooses between mapping and gathering, gives the size
  // to map, and is the state that unchanged_since compares with afterwards.
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return host_failure("stat", "standard input");
  static const std::string kName = "standard input";
  if (S_ISREG(st.st_mode)) {
    // A redirected file may already have been read in part by an earlier command in the same shell
    // group, so the content starts at the current offset and not at byte 0. If the offset cannot
    // be had, or lies past the end, the code falls through to gathering.
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) {
      // The limit applies to what is left after the offset, not to the whole file. The subtraction
      // cannot go negative, because at <= st_size was just tested.
      if (static_cast<uint64_t>(st.st_size - at) > kLargestEntryBytes) {
        return failed(kName + " holds more than " + std::to_string(kLargestEntryBytes) +
                      " bytes, the most one entry holds; nothing was added");
      }
      auto mapped = MappedFile::map(STDIN_FILENO, static_cast<uint64_t>(st.st_size), kName);
      if (!mapped) return std::unexpected(mapped.error());
      // The file is mapped from its start and the part already read is cut off here: at size 100
      // and offset 30, the last 70 bytes are stored. The mode is the fixed 0600, as the stream's
      // own permissions are not carried over.
      auto put =
          put_file(tarnel, target, mapped->bytes().subspan(static_cast<size_t>(at)), 0600, counts);
      if (!put) return put;
      // This check has to follow put_file, which reads through the mapping while another process
      // may still write to or shorten the file. The entry has been put by then, but the failure
      // makes add_all return before its commit.
      if (mapped->damaged() || !unchanged_since(STDIN_FILENO, st)) {
        return failed(kName + " changed while it was being added");
      }
      return {};
    }
  }
  auto gathered = GatheredBytes::read_all(STDIN_FILENO, kLargestEntryBytes, kName);
  if (!gathered) {
    return failed(gathered.error().message + ", the most one entry holds; nothing was added");
  }
  // Pipes and terminals end up here. Their length is unknown beforehand, so the limit is given to
  // read_all and bounds the memory used while reading.
  return put_file(tarnel, target, gathered->bytes(), 0600, counts);
}

// Adds every source below the tarnel's --at directory (made when missing).
Status add_all(Context& context, TarnelFile& file, const std::string& at,
               const std::vector<AddSource>& sources, AddCounts& counts) {
  TarnelHandle* tarnel = file.handle();
  // Many files in one commit: let the engine batch them as an import.
  static constexpr std::string_view kProfile = "bulk-import";
  // The profile is set on the handle before the first entry goes in, so that it covers the whole
  // run.
  if (auto set = check(tarnel_set_workload_profile(tarnel, bytes_of(kProfile), kProfile.size()));
      !set) {
    return set;
  }
  if (at != "/") {
    // Creation is tried only if no directory is there yet, as || stops at the first true. The last
    // argument asks for missing parents as well, so --at /a/b/c works in an empty tarnel. The root
    // needs no such step.
    if (auto made = check(tarnel_is_dir(tarnel, bytes_of(at), at.size()) ||
                          tarnel_create_dir(tarnel, bytes_of(at), at.size(), true));
        !made) {
      return made;
    }
  }
  // A tarnel created empty has nothing to show.
  Progress progress(context.progress_enabled() && !sources.empty(), "adding", context.err);
  for (const auto& source : sources) {
    if (source.host.empty()) {
      // The --as path may lie deeper than --at, as in --as x/y/z.txt, so the directories above the
      // file are made first.
      if (auto made = check(
              tarnel_create_parent_dirs(tarnel, bytes_of(source.target), source.target.size()));
          !made) {
        return made;
      }
      if (auto added = add_standard_input(tarnel, source.target, counts); !added) return added;
      continue;
    }
    // The tarnel's own host path goes along because the file may lie inside the tree being added,
    // where it has to be skipped. Notes about skipped entries go to the error stream, apart from
    // the command's output.
    if (auto added = add_host_path(tarnel, source.host, source.target, file.path(), progress,
                                   context.err, counts);
        !added) {
      return added;
    }
  }
  // The commit is one call that reports nothing from inside, so the progress line is kept moving
  // separately while it runs.
  progress.tick_while_running();
  // Everything put in by the loop becomes lasting here at once, and the returns above leave
  // without reaching it. Callers must not commit again. With no sources this still runs, and gives
  // a newly created tarnel its first commit.
  if (auto committed = file.commit(); !committed) return committed;
  progress.finish("added");
  return {};
}

void print_counts(Context& context, const AddCounts& counts) {
  if (!context.quiet) std::fprintf(context.out, "%s\n", describe(counts).c_str());
}

// Must run before the tarnel is opened or created, since the password may be read there: if both
// came from descriptor 0, one would consume the other's bytes.
Status check_standard_input(const Context& context, const std::vector<AddSource>& sources) {
  for (const auto& source : sources) {
    if (source.host.empty() && context.password_fd == STDIN_FILENO) {
      return wrong_call("standard input cannot carry both the password and the content");
    }
  }
  return {};
}

// The three fields are the long name, whether a value follows it, and the one-letter form, with 0
// for none.
constexpr OptionSpec kCreateOptions[] = {{"to", true, 0}, {"at", true, 0}, {"as", true, 0}};

// Checks all arguments before creating anything, then creates, fills, publishes and last records
// keys or labels. That order matters: a mistyped host path fails without asking for a password,
// and no key is recorded for a file that was never put in place.
Status run_create(Context& context, const Args& args) {
  const std::string at = tarnel_path_argument(args.value("at").value_or("/"));
  // Host paths start at index 1, because argument 0 is the tarnel FILE.
  auto sources = add_sources(args, 1, at);
  if (!sources) return std::unexpected(sources.error());
  if (auto checked = check_standard_input(context, *sources); !checked) return checked;
  const std::string& path = args.arg(0);
  const auto recipients = args.values("to");
  // The two ways of creating return different types, so each has its own optional. Exactly one is
  // filled below, and which one decides the steps after publishing.
  std::optional<CreatedForContacts> shared;
  std::optional<CreatedWithPassword> passworded;
  if (recipients.empty()) {
    auto made = create_tarnel_file_password(context, path);
    if (!made) return std::unexpected(made.error());
    passworded.emplace(std::move(*made));
  } else {
    auto made = create_tarnel_file_contacts(context, path, recipients);
    if (!made) return std::unexpected(made.error());
    shared = std::move(*made);
  }
  // Refers into whichever optional was filled, so neither may be reset or reassigned while created
  // is in use.
  TarnelFile& created = shared ? shared->file : passworded->file;
  AddCounts counts;
  // The content, with the slots added since the creation, goes in with the tarnel's first
  // commit, after which the file is put in place. Should anything fail, the new file goes.
  if (auto added = add_all(context, created, at, *sources, counts); !added) {
    // The file object is moved away here, so created must not be used afterwards; the message is
    // built from the add's error and the path instead.
    remove_created_tarnel(std::move(created));
    return failed(added.error().message + " (" + path + " was not created)");
  }
  // Comes after the commit inside add_all, so that the file appears under its final name with its
  // content already in it.
  if (auto published = created.publish_created(); !published) {
    remove_created_tarnel(std::move(created));
    return std::unexpected(published.error());
  }
  if (passworded) {
    if (auto kept = passworded->keep_key(context); !kept) return kept;
  }
  if (shared) {
    if (auto labelled = shared->remember_labels(); !labelled) return labelled;
  }
  // A tarnel created without host paths has no counts to report, so nothing is printed for it.
  if (!sources->empty()) print_counts(context, counts);
  return {};
}

constexpr OptionSpec kAddOptions[] = {{"at", true, 0}, {"as", true, 0}};

// Host paths and the password source are checked before the tarnel is opened for writing. There is
// no commit here because add_all ends with one, and the counts are printed only once that has
// succeeded.
Status run_add(Context& context, const Args& args) {
  const std::string at = tarnel_path_argument(args.value("at").value_or("/"));
  auto sources = add_sources(args, 1, at);
  if (!sources) return std::unexpected(sources.error());
  if (auto checked = check_standard_input(context, *sources); !checked) return checked;
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  AddCounts counts;
  if (auto added = add_all(context, *file, at, *sources, counts); !added) return added;
  print_counts(context, counts);
  return {};
}

// --- ls -------------------------------------------------------------------------------

constexpr OptionSpec kLsOptions[] = {{"long", false, 'l'}};

// Builds the ten characters known from ls -l. Bit 0 tests 0400, the owner's read right, and fills
// text[1]; bit 8 tests 0001 and fills text[9]. A file with 0640 matches bits 0, 1 and 3 and gives
// "-rw-r-----". Higher bits, such as set-user-ID, do not show here but do in the octal column of
// run_ls.
std::string mode_text(int32_t kind, uint32_t permissions) {
  std::string text(10, '-');
  text[0] = kind == kWireDirectory ? 'd' : kind == kWireSymlink ? 'l' : '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    if ((permissions & (0400u >> bit)) != 0) text[static_cast<size_t>(bit) + 1] = kLetters[bit];
  }
  return text;
}

Status run_ls(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  static constexpr std::string_view kRoot = "/";
  // Globs are relative to the listed root; a leading "/" as users type it is dropped, and
  // "/" alone lists everything.
  std::string glob = args.count() > 1 ? args.arg(1) : std::string();
  while (glob.starts_with('/'))
    glob.erase(0, 1);
  const bool has_glob = !glob.empty();
  // Without a glob a null pointer and length 0 are passed. The result is a serialized message that
  // has to be parsed before its entries can be walked.
  auto listed = required(tarnel_list_with_options(file->handle(), bytes_of(kRoot), kRoot.size(),
                                                  has_glob ? bytes_of(glob) : nullptr, glob.size(),
                                                  true, true, true, true, 0));
  if (!listed) return std::unexpected(listed.error());
  auto entries = parse_message<proto::TarnelEntryList>(*listed);
  if (!entries) return std::unexpected(entries.error());
  const bool long_form = args.flag("long");
  for (const proto::TarnelEntry& entry : entries->entries()) {
    if (!long_form) {
      std::fprintf(context.out, "%s\n", entry.path().c_str());
      continue;
    }
    std::string suffix;
    if (entry.kind() == kWireSymlink) {
      // The target takes a further library call for each link, which the short form avoids by
      // continuing above.
      auto target = required(
          tarnel_get_symlink_target(file->handle(), bytes_of(entry.path()), entry.path().size()));
      if (!target) return std::unexpected(target.error());
      suffix = " -> " + std::string(target->text());
    }
    // The size is right-aligned in 12 columns and simply takes more room when longer. The mask
    // 07777 keeps the set-ID and sticky bits that mode_text leaves out.
    std::fprintf(context.out, "%s %04o %12" PRIu64 " %s%s\n",
                 mode_text(entry.kind(), entry.permissions()).c_str(), entry.permissions() & 07777,
                 entry.size(), entry.path().c_str(), suffix.c_str());
  }
  return {};
}

// --- cat ------------------------------------------------------------------------------

Status write_all(int fd, std::span<const uint8_t> bytes) {
  // write may take fewer bytes than offered, above all on a pipe, so the loop goes on from where
  // it stopped: of 10 bytes with 4 taken, the next call offers the last 6. An interrupted call is
  // repeated with done unchanged. An empty span returns success without a write.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write standard output: " + system_error(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status run_cat(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  // The pieces are written straight to the descriptor, past the stream's buffer. Text still
  // waiting in that buffer would otherwise come out after them.
  std::fflush(context.out);
  for (size_t i = 1; i < args.count(); ++i) {
    const std::string path = tarnel_path_argument(args.arg(i));
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether the entry exists. Both are tested before entry is taken from it as a reference,
    // which holds for this round of the loop.
    auto found = stat_entry(file->handle(), path);
    if (!found) return std::unexpected(found.error());
    if (!*found) return failed(path + ": no such file in " + file->path());
    const proto::TarnelEntry& entry = **found;
    if (entry.kind() != kWireFile) return failed(path + " is not a file");
    // In pieces, so that a large file is never whole in memory.
    constexpr uint64_t kPiece = 2 << 20;
    // A file of 5 MiB is read at offsets 0, 2 and 4 MiB, the last request reaching past the end.
    // An empty file never enters the loop and writes nothing. Paths are handled in order, so the
    // files before a failing one have already been written out.
    for (uint64_t offset = 0; offset < entry.size(); offset += kPiece) {
      auto piece =
          required(tarnel_read_range(file->handle(), bytes_of(path), path.size(), offset, kPiece));
      if (!piece) return std::unexpected(piece.error());
      if (auto written = write_all(fileno(context.out), piece->bytes()); !written) return written;
      // Ends the file when the library has no more bytes for it, even if the stated size has not
      // been reached.
      if (piece->bytes().empty()) break;
    }
  }
  return {};
}

// --- rm, mv, mkdir ----------------------------------------------------------------------

constexpr OptionSpec kRmOptions[] = {{"recursive", false, 'r'}};

Status run_rm(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  for (size_t i = 1; i < args.count(); ++i) {
    const std::string path = tarnel_path_argument(args.arg(i));
    const bool dir = tarnel_is_dir(file->handle(), bytes_of(path), path.size());
    // A false from tarnel_is_dir can mean "not a directory" or "could not tell", and only the last
    // error tells them apart. Without this test a failed lookup would go on to tarnel_delete as if
    // the path were a file.
    if (!dir && buffer_last_error()[0] != '\0') return library_failure();
    const bool ok =
        dir ? tarnel_remove_dir(file->handle(), bytes_of(path), path.size(), args.flag("recursive"))
            : tarnel_delete(file->handle(), bytes_of(path), path.size());
    // Leaves before the commit, so removals made for earlier paths of the same command are not
    // committed either.
    if (!ok) return library_failure();
  }
  return file->commit();
}

// Both paths are compared after tarnel_path_argument has brought them to one form, so "a" and "/a"
// count as the same entry.
Status run_mv(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  const std::string from = tarnel_path_argument(args.arg(1));
  const std::string to = tarnel_path_argument(args.arg(2));
  // The library replaces a file or link standing at the target; a move here never does.
  if (from != to) {
    // Moving an entry onto itself skips this check, since the entry would be found standing in its
    // own way; the library then decides what such a rename does.
    TarnelHandle* tarnel = file->handle();
    if (tarnel_exists(tarnel, bytes_of(to), to.size())) {
      return failed("tarnel entry already exists: " + to + "; nothing was moved");
    }
    // As in run_rm, a false answer is trusted only if the library left no error. Otherwise a
    // failed lookup could let the rename replace an existing entry.
    if (*buffer_last_error() != '\0') return library_failure();
  }
  if (auto moved = check(
          tarnel_rename(file->handle(), bytes_of(from), from.size(), bytes_of(to), to.size()));
      !moved) {
    return moved;
  }
  return file->commit();
}

constexpr OptionSpec kMkdirOptions[] = {{"parents", false, 'p'}};

// Makes the directories in the order given and commits them together, so if one cannot be made the
// command returns before any is committed.
Status run_mkdir(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  for (size_t i = 1; i < args.count(); ++i) {
    const std::string path = tarnel_path_argument(args.arg(i));
    if (auto made = check(
            tarnel_create_dir(file->handle(), bytes_of(path), path.size(), args.flag("parents")));
        !made) {
      return made;
    }
  }
  return file->commit();
}

// What opening costs, for the help of the reading commands (a macro: help texts are literals).
#define OPENING_COSTS_HELP                                                                 \
  "Memory: a tarnel is read from its file, piece by piece, within 128 MiB whatever its\n"  \
  "size: with a password, with or without the vault's owner key (its key then goes\n"      \
  "through the session agent), with the auto-open scope off, and on a read-only medium.\n" \
  "A shared tarnel opens with your vault's profile keys, without a password, read-only.\n"

// The argument counts include FILE, so add's 2 means FILE and one HOSTPATH. The run functions
// index their arguments without testing the count and depend on these minimums: run_mv reads
// argument 2 and therefore needs 3. Order 24 is left free here because extract uses it.
const Command kCommands[] = {
    {.name = "create",
     .synopsis = "FILE [HOSTPATH...] [--to NAME]... [--at DIR]",
     .summary = "create a new tarnel file, with content",
     .help = "Creates FILE behind a new password (asked twice on the terminal), or with --to\n"
             "(once per recipient) behind public keys from the vault: a contact's, or one of\n"
             "your own profiles' so that you can open it again. Each recipient opens it with\n"
             "the private key of their vault, without a password, and read-only: add the\n"
             "content here, as with tarnel add (HOSTPATH, - --as PATH, --at DIR). An existing\n"
             "FILE is never replaced, and a failure leaves none behind: FILE appears only with\n"
             "its content. Until then it is written beside it as .FILE.create-PID, which a\n"
             "create killed midway leaves and the next create of FILE removes. Needs an\n"
             "initialised vault (tarnel vault init): its owner key signs the tarnel's commits.\n",
     .options = kCreateOptions,
     .min_args = 1,
     .run = run_create,
     .order = 20},
    {.name = "add",
     .synopsis = "FILE HOSTPATH... [--at DIR] [- --as PATH]",
     .summary = "add host files and whole directory trees",
     .help = "Adds each HOSTPATH under DIR (default /) by its last name: a directory with\n"
             "everything below it (HOSTPATH/. adds what is inside it). Permission bits are\n"
             "kept; symlinks are stored as links and never followed (a link into the added\n"
             "tree names the entry it reaches there). A file, link or directory that equals\n"
             "the tarnel's entry (kind, mode and content, compared piece by piece) is left\n"
             "alone; other existing files and links are replaced, existing directories\n"
             "filled. Prints how many entries were added, replaced and left unchanged.\n"
             "Everything is committed at once at the end.\n"
             "- stores standard input as the file PATH (--as, mode 0600). A FIFO, socket or\n"
             "device named here, or a link into /proc (/dev/stdin), is refused; inside a\n"
             "directory such entries are skipped with a note, and so are the tarnel itself\n"
             "and its lock file.\n"
             "A file that changes while it is added fails the add, and so does a name that\n"
             "no tarnel path may hold (not UTF-8, or holding a control character, \":\" or\n"
             "\"\\\"), naming the host path; nothing is committed.\n"
             "Memory: files above 1 MiB are mapped, not copied, and the library frames them\n"
             "2 MiB at a time, within 128 MiB for a file of any size; a file larger than one\n"
             "entry holds (3,030,384,640 bytes) is refused by its size before it is read.\n"
             "Standard input that is no regular file is gathered in memory first, up to what\n"
             "one entry holds (the C interface takes a file's content whole).\n",
     .options = kAddOptions,
     .min_args = 2,
     .run = run_add,
     .order = 21},
    {.name = "ls",
     .synopsis = "FILE [GLOB] [-l]",
     .summary = "list the entries (kind, mode, size and path with -l)",
     .help = "Lists every entry, or those whose path matches GLOB (* within a component,\n"
             "** across components, ?; \"docs/*.txt\" and \"/docs/*.txt\" are the same).\n"
             "With -l: kind and mode, octal mode, size, path, and the target of a "
             "link.\n" OPENING_COSTS_HELP,
     .options = kLsOptions,
     .min_args = 1,
     .max_args = 2,
     .run = run_ls,
     .order = 22},
    {.name = "cat",
     .synopsis = "FILE PATH...",
     .summary = "write files' contents to standard output",
     .help = OPENING_COSTS_HELP,
     .min_args = 2,
     .run = run_cat,
     .order = 23},
    {.name = "rm",
     .synopsis = "FILE PATH... [-r]",
     .summary = "remove entries (directories: empty ones, or all with -r)",
     .options = kRmOptions,
     .min_args = 2,
     .run = run_rm,
     .order = 25},
    {.name = "mv",
     .synopsis = "FILE FROM TO",
     .summary = "move or rename an entry (a directory with everything below it)",
     .help = "TO must not exist.\n",
     .min_args = 3,
     .max_args = 3,
     .run = run_mv,
     .order = 26},
    {.name = "mkdir",
     .synopsis = "FILE PATH... [-p]",
     .summary = "make directories (with -p, missing parents too)",
     .options = kMkdirOptions,
     .min_args = 2,
     .run = run_mkdir,
     .order = 27},
};
#undef OPENING_COSTS_HELP
// Constructing this object during static initialisation registers the table, so no other code has
// to name these commands. It must stay below kCommands, as objects in one source file are
// initialised from top to bottom.
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
