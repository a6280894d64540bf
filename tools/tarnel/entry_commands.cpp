// Commands on a tarnel's entries: create, add, ls, cat, rm, mv, mkdir.
#include <unistd.h>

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

Status check(bool ok) {
  if (!ok) return library_failure();
  return {};
}

// --- create ---------------------------------------------------------------------------

constexpr OptionSpec kCreateOptions[] = {{"to", true, 0}};

Status run_create(Context& context, const Args& args) {
  auto file = args.value("to") ? create_tarnel_file_contact(context, args.arg(0), *args.value("to"))
                               : create_tarnel_file_password(context, args.arg(0));
  if (!file) return std::unexpected(file.error());
  return {};
}

// --- add ------------------------------------------------------------------------------

constexpr OptionSpec kAddOptions[] = {{"at", true, 0}};

Status run_add(Context& context, const Args& args) {
  const std::string at = tarnel_path_argument(args.value("at").value_or("/"));
  std::vector<std::pair<std::string, std::string>> sources;  // host path, tarnel path
  for (size_t i = 1; i < args.count(); ++i) {
    auto host = absolute_host_path(args.arg(i));
    if (!host) return failed(args.arg(i) + ": " + system_error(errno));
    // "DIR/." names the directory's contents, as for cp: they go into --at itself.
    const std::string_view given = args.arg(i);
    const bool contents = given == "." || given.ends_with("/.") || *host == "/";
    sources.emplace_back(*host, contents ? at : join_tarnel(at, host_basename(*host)));
  }
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  TarnelHandle* tarnel = file->handle();
  // Many files in one commit: let the engine batch them as an import.
  static constexpr std::string_view kProfile = "bulk-import";
  if (auto set = check(tarnel_set_workload_profile(tarnel, bytes_of(kProfile), kProfile.size()));
      !set) {
    return set;
  }
  if (at != "/") {
    if (auto made = check(tarnel_is_dir(tarnel, bytes_of(at), at.size()) ||
                          tarnel_create_dir(tarnel, bytes_of(at), at.size(), true));
        !made) {
      return made;
    }
  }
  Progress progress(context.progress_enabled(), "adding", context.err);
  AddCounts counts;
  for (const auto& [host, target] : sources) {
    if (auto added =
            add_host_path(tarnel, host, target, file->path(), progress, context.err, counts);
        !added) {
      return added;
    }
  }
  progress.tick_while_running();
  if (auto committed = file->commit(); !committed) return committed;
  progress.finish("added");
  return {};
}

// --- ls -------------------------------------------------------------------------------

constexpr OptionSpec kLsOptions[] = {{"long", false, 'l'}};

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
      auto target = required(
          tarnel_get_symlink_target(file->handle(), bytes_of(entry.path()), entry.path().size()));
      if (!target) return std::unexpected(target.error());
      suffix = " -> " + std::string(target->text());
    }
    std::fprintf(context.out, "%s %04o %12" PRIu64 " %s%s\n",
                 mode_text(entry.kind(), entry.permissions()).c_str(), entry.permissions() & 07777,
                 entry.size(), entry.path().c_str(), suffix.c_str());
  }
  return {};
}

// --- cat ------------------------------------------------------------------------------

Status write_all(int fd, std::span<const uint8_t> bytes) {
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
  std::fflush(context.out);
  for (size_t i = 1; i < args.count(); ++i) {
    const std::string path = tarnel_path_argument(args.arg(i));
    auto stat = required(tarnel_stat(file->handle(), bytes_of(path), path.size()));
    if (!stat) return std::unexpected(stat.error());
    auto stat_result = parse_message<proto::StatResult>(*stat);
    if (!stat_result) return std::unexpected(stat_result.error());
    if (!stat_result->has_entry()) return failed(path + ": no such file in " + file->path());
    const proto::TarnelEntry& entry = stat_result->entry();
    if (entry.kind() != kWireFile) return failed(path + " is not a file");
    // In pieces, so that a large file is never whole in memory.
    constexpr uint64_t kPiece = 4 << 20;
    for (uint64_t offset = 0; offset < entry.size(); offset += kPiece) {
      auto piece =
          required(tarnel_read_range(file->handle(), bytes_of(path), path.size(), offset, kPiece));
      if (!piece) return std::unexpected(piece.error());
      if (auto written = write_all(fileno(context.out), piece->bytes()); !written) return written;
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
    if (!dir && buffer_last_error()[0] != '\0') return library_failure();
    const bool ok =
        dir ? tarnel_remove_dir(file->handle(), bytes_of(path), path.size(), args.flag("recursive"))
            : tarnel_delete(file->handle(), bytes_of(path), path.size());
    if (!ok) return library_failure();
  }
  return file->commit();
}

Status run_mv(Context& context, const Args& args) {
  auto file = open_tarnel_file(context, args.arg(0), Access::Write);
  if (!file) return std::unexpected(file.error());
  const std::string from = tarnel_path_argument(args.arg(1));
  const std::string to = tarnel_path_argument(args.arg(2));
  if (auto moved = check(
          tarnel_rename(file->handle(), bytes_of(from), from.size(), bytes_of(to), to.size()));
      !moved) {
    return moved;
  }
  return file->commit();
}

constexpr OptionSpec kMkdirOptions[] = {{"parents", false, 'p'}};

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

const Command kCommands[] = {
    {.name = "create",
     .synopsis = "FILE [--to CONTACT]",
     .summary = "create a new, empty tarnel file",
     .help = "Creates FILE behind a new password (asked twice on the terminal), or with --to\n"
             "behind a contact's public key from the vault (the contact can then open it).\n"
             "An existing FILE is never replaced. Needs an initialised vault (tarnel vault\n"
             "init): its owner key signs the tarnel's commits.\n",
     .options = kCreateOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_create,
     .order = 20},
    {.name = "add",
     .synopsis = "FILE HOSTPATH... [--at DIR]",
     .summary = "add host files and whole directory trees",
     .help = "Adds each HOSTPATH under DIR (default /) by its last name: a directory with\n"
             "everything below it (HOSTPATH/. adds what is inside it). Permission bits are kept; "
             "symlinks are stored as links\n"
             "and never followed (a link into the added tree names the entry it reaches\n"
             "there). Existing files and links at the same paths are replaced; existing\n"
             "directories are filled. Everything is committed at once at the end.\n",
     .options = kAddOptions,
     .min_args = 2,
     .run = run_add,
     .order = 21},
    {.name = "ls",
     .synopsis = "FILE [GLOB] [-l]",
     .summary = "list the entries (kind, mode, size and path with -l)",
     .help = "Lists every entry, or those whose path matches GLOB (* within a component,\n"
             "** across components, ?; \"docs/*.txt\" and \"/docs/*.txt\" are the same).\n"
             "With -l: kind and mode, octal mode, size, path, and the target of a link.\n"
             "Without the vault's owner key at hand, the file is read whole into memory and\n"
             "opened with the C interface's in-memory exports (it opens files only through\n"
             "the vault).\n",
     .options = kLsOptions,
     .min_args = 1,
     .max_args = 2,
     .run = run_ls,
     .order = 22},
    {.name = "cat",
     .synopsis = "FILE PATH...",
     .summary = "write files' contents to standard output",
     .help = "Without the vault's owner key at hand, the file is read whole into memory and\n"
             "opened with the C interface's in-memory exports.\n",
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
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
