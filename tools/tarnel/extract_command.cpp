// tarnel extract: a whole tarnel into a host directory, or one file.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "command.h"
#include "host_io.h"
#include "progress.h"
#include "tarnel_file.h"
#include "tarnel_paths.h"
#include "wire.h"

namespace tarnel::tool {
namespace {

constexpr OptionSpec kExtractOptions[] = {
    {"overwrite", false, 0},     {"permissions", false, 0},    {"no-symlinks", false, 0},
    {"max-file-bytes", true, 0}, {"max-total-bytes", true, 0}, {"max-entries", true, 0},
};

struct Limits {
  uint64_t file_bytes = std::numeric_limits<uint64_t>::max();
  uint64_t total_bytes = std::numeric_limits<uint64_t>::max();
  uint64_t entries = std::numeric_limits<uint64_t>::max();
  bool total_is_free_space = false;
};

// The free space of the file system that will hold dest (its nearest existing ancestor).
std::optional<uint64_t> free_space_for(std::string dest) {
  for (;;) {
    struct statvfs fs;
    if (statvfs(dest.c_str(), &fs) == 0) {
      return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    }
    if (errno != ENOENT || dest == "/" || dest == ".") return std::nullopt;
    const size_t slash = dest.rfind('/');
    dest = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  }
}

Result<Limits> limits_of(const Args& args, const std::string& dest) {
  Limits limits;
  if (auto text = args.value("max-file-bytes")) {
    auto n = parse_number("max-file-bytes", *text);
    if (!n) return std::unexpected(n.error());
    limits.file_bytes = *n;
  }
  if (auto text = args.value("max-entries")) {
    auto n = parse_number("max-entries", *text);
    if (!n) return std::unexpected(n.error());
    limits.entries = *n;
  }
  if (auto text = args.value("max-total-bytes")) {
    auto n = parse_number("max-total-bytes", *text);
    if (!n) return std::unexpected(n.error());
    limits.total_bytes = *n;
  } else if (auto free = free_space_for(dest)) {
    // A tarnel that would fill the disk is refused before anything is written.
    limits.total_bytes = *free;
    limits.total_is_free_space = true;
  }
  return limits;
}

Status extract_one(Context& context, TarnelFile& file, const Args& args) {
  const std::string path = tarnel_path_argument(args.arg(2));
  std::string dest = args.arg(1);
  struct stat st;
  if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dest += "/" + host_basename(path);
  }
  auto stat_buffer = required(tarnel_stat(file.handle(), bytes_of(path), path.size()));
  if (!stat_buffer) return std::unexpected(stat_buffer.error());
  auto entry = decode_stat(*stat_buffer);
  if (!entry) return std::unexpected(entry.error());
  if (entry->empty()) return failed(path + ": no such entry in " + file.path());
  if (entry->front().kind != kWireFile) {
    return failed(path + " is not a file; extract the whole tarnel to get directories");
  }
  Progress progress(context.progress_enabled(), "extracting", context.err, entry->front().size);
  progress.tick_while_running();
  if (!tarnel_extract_file(file.handle(), bytes_of(path), path.size(), bytes_of(dest), dest.size(),
                           args.flag("overwrite"))) {
    return library_failure();
  }
  progress.add(1, entry->front().size);
  if (args.flag("permissions")) {
    if (chmod(dest.c_str(), entry->front().permissions & 0777) != 0) {
      return failed("chmod " + dest + ": " + system_error(errno));
    }
  }
  progress.finish("extracted");
  return {};
}

Status run_extract(Context& context, const Args& args) {
  const std::string dest = args.arg(1);
  auto limits = limits_of(args, dest);
  if (!limits) return std::unexpected(limits.error());
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  if (args.count() == 3) return extract_one(context, *file, args);

  uint64_t files = 0;
  uint64_t bytes = 0;
  const bool show = context.progress_enabled();
  if (show) {
    static constexpr std::string_view kRoot = "/";
    auto listed = required(tarnel_list_with_options(file->handle(), bytes_of(kRoot), kRoot.size(),
                                                    nullptr, 0, true, true, false, false, 0));
    if (!listed) return std::unexpected(listed.error());
    auto entries = decode_entry_list(*listed);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries)
      bytes += entry.size;
    files = entries->size();
  }
  Progress progress(show, "extracting", context.err, bytes);
  progress.tick_while_running();
  if (!tarnel_extract_directory(file->handle(), bytes_of(dest), dest.size(), limits->file_bytes,
                                limits->total_bytes, limits->entries, !args.flag("no-symlinks"),
                                args.flag("permissions"), args.flag("overwrite"))) {
    std::string message = last_error_or("extraction failed");
    if (limits->total_is_free_space && message.starts_with("total extracted bytes")) {
      message += " (the free space at " + dest + "; --max-total-bytes sets another limit)";
    }
    return failed(std::move(message));
  }
  progress.add(files, bytes);
  progress.finish("extracted");
  return {};
}

const Command kCommands[] = {
    {.name = "extract",
     .synopsis = "FILE DEST [PATH] [--overwrite] [--permissions] [--max-file-bytes N] "
                 "[--max-total-bytes N] [--max-entries N] [--no-symlinks]",
     .summary = "extract the whole tarnel into a directory, or one file",
     .help = "Without PATH: every entry into the directory DEST. A missing DEST is built\n"
             "beside its final name and moved into place when complete; an existing one is\n"
             "filled, and files already there are replaced only with --overwrite. Everything\n"
             "is written below DEST: no host symlink on the way is followed, and a stored\n"
             "link is written relative to its own directory. Files are created 0600 and\n"
             "directories 0700 unless --permissions restores the stored modes.\n"
             "\n"
             "With PATH, a file: written to DEST (or DEST/NAME when DEST is a directory).\n"
             "\n"
             "Limits (checked before anything is written): --max-file-bytes, --max-entries,\n"
             "and --max-total-bytes, which defaults to the free space at DEST.\n",
     .options = kExtractOptions,
     .min_args = 2,
     .max_args = 3,
     .run = run_extract,
     .order = 24},
};
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
