// tarnel extract: a whole tarnel into a host directory, or one file.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <limits>
#include <random>
#include <vector>

#include "command.h"
#include "host_io.h"
#include "messages.h"
#include "progress.h"
#include "tarnel_file.h"
#include "tarnel_paths.h"

namespace tarnel::tool {
namespace {

// Writes a tarnel's contents to the host, by one of three routes. run_extract works out the limits
// and opens the tarnel, then gives the whole of it to a single library call or, when a PATH is
// named, goes to extract_one. That writes a file through the library and passes a directory on to
// extract_subtree, which builds the tree under a temporary name and renames it into place at the
// end. The same Limits travel along all three routes.
constexpr OptionSpec kExtractOptions[] = {
    {"overwrite", false, 0},     {"permissions", false, 0},    {"no-symlinks", false, 0},
    {"max-file-bytes", true, 0}, {"max-total-bytes", true, 0}, {"max-entries", true, 0},
};

// A limit that is not set keeps the largest 64-bit value, which no size can exceed, so the
// comparisons need no separate case for "no limit". The flag records that total_bytes was measured
// and not given by the user, which with_limit_hint needs.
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
      // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000 blocks of
      // 4,096 bytes give 4,096,000. Both are widened first so that the product is computed in 64
      // bits.
      return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    }
    // Only a missing path is worth another try one level up. Any other error, or having reached
    // "/" or ".", ends the search without a value, and limits_of then leaves the total unlimited.
    if (errno != ENOENT || dest == "/" || dest == ".") return std::nullopt;
    const size_t slash = dest.rfind('/');
    // Drops the last component: out/a becomes out, which has no slash left and becomes "."; /new
    // becomes "/". Each round shortens the path or reaches one of the two ends tested above, so
    // the loop stops.
    dest = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  }
}

// Runs before the tarnel is opened, so a malformed number is reported without a password being
// asked for.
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
  // A number given by the user wins, even above the free space, and the file system is then not
  // asked at all.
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

// The total limit's failure names where its default came from, so that the user knows which
// disk is too small and how to ask for more.
std::string with_limit_hint(std::string message, const Limits& limits, const std::string& dest) {
  // The hint depends on the words "total extracted bytes" in the message. extract_subtree writes
  // them itself and the library's message is searched for the same words, so rewording either
  // would silently lose the hint.
  if (limits.total_is_free_space && message.find("total extracted bytes") != std::string::npos) {
    message += " (the free space at " + dest + "; --max-total-bytes sets another limit)";
  }
  return message;
}

Status extract_subtree(Context& context, TarnelFile& file, const Args& args,
                       const std::string& path, const Limits& limits);

Status extract_one(Context& context, TarnelFile& file, const Args& args, const Limits& limits) {
  const std::string path = tarnel_path_argument(args.arg(2));
  std::string dest = args.arg(1);
  struct stat st;
  // With DEST an existing directory "out", /docs/a.txt goes to out/a.txt; otherwise DEST is the
  // file's own new name. The change affects files only, because extract_subtree takes DEST from
  // the arguments again.
  if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dest += "/" + host_basename(path);
  }
  auto found = stat_entry(file.handle(), path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return failed(path + ": no such entry in " + file.path());
  const proto::TarnelEntry& entry = **found;
  if (entry.kind() == kWireDirectory) return extract_subtree(context, file, args, path, limits);
  if (entry.kind() != kWireFile) {
    return failed(path + " is a symlink; extract its directory to get it");
  }
  // A single file is also the whole total, so it has to fit both limits, and the message names the
  // smaller one: 80 bytes against a file limit of 100 and a total of 50 is refused with "limit is
  // 50".
  if (entry.size() > limits.file_bytes || entry.size() > limits.total_bytes) {
    return failed(path + " is " + std::to_string(entry.size()) + " bytes, limit is " +
                  std::to_string(std::min(limits.file_bytes, limits.total_bytes)));
  }
  // The library refuses this too, but names what is in the way as a tarnel entry.
  if (struct stat there; !args.flag("overwrite") && lstat(dest.c_str(), &there) == 0) {
    // lstat also finds a symlink whose target is missing, so such a link counts as being in the
    // way.
    return failed(dest +
                  " is already there on the host; nothing was extracted (--overwrite "
                  "replaces it)");
  }
  Progress progress(context.progress_enabled(), "extracting", context.err, entry.size());
  progress.count_bytes_written();
  // The extraction is one blocking library call, so the display has to be refreshed separately
  // until it returns.
  progress.tick_while_running();
  if (!tarnel_extract_file(file.handle(), bytes_of(path), path.size(), bytes_of(dest), dest.size(),
                           args.flag("overwrite"))) {
    return library_failure();
  }
  progress.add(1, entry.size());
  if (args.flag("permissions")) {
    // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky: a
    // stored 04755 becomes 0755 on the host.
    if (chmod(dest.c_str(), entry.permissions() & 0777) != 0) {
      return failed("chmod " + dest + ": " + system_error(errno));
    }
  }
  progress.finish("extracted");
  return {};
}

// The text of a link in directory dir (a tarnel path) that reaches target.
std::string relative_link_text(std::string_view dir, std::string_view target) {
  // Skips the components both paths share, climbs out of what is left of dir and goes down into
  // what is left of target. From /a/b to /a/c/d one component is shared, so one ".." and then c
  // and d give "../c/d". If both are the same directory the text would be empty, which no link may
  // hold, hence ".".
  const auto from = path_components(dir);
  const auto to = path_components(target);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common])
    ++common;
  std::string text;
  for (size_t i = common; i < from.size(); ++i)
    text += text.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i)
    text += (text.empty() ? "" : "/") + to[i];
  return text.empty() ? "." : text;
}

// Removes what an unfinished extraction made below dir_fd, never following a link.
void remove_tree(int dir_fd, const std::string& name) {
  // Files and symlinks go with this first call, a link being removed itself and not what it points
  // to. For a directory the call fails and the steps below empty it. Failures are passed over,
  // since this runs from a destructor that cannot report them.
  if (unlinkat(dir_fd, name.c_str(), 0) == 0) return;
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it. Only when it
    // fails does the descriptor have to be closed by hand.
    close(fd);
    return;
  }
  // All names are collected before anything is removed, because deleting entries while readdir
  // walks the directory can affect which ones it returns.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names)
    remove_tree(dirfd(dir), n);
  closedir(dir);
  // A directory can be removed only when empty, so this comes after the loop over its contents.
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// A directory below root_fd reached by components, none of them followed if a link.
Result<int> open_below(int root_fd, const std::vector<std::string>& parts, size_t count,
                       const std::string& shown) {
  // Starting from a duplicate means the caller owns the result and can close it in every case,
  // even for a count of 0, without closing root_fd.
  int fd = dup(root_fd);
  if (fd < 0) return host_failure("open", shown);
  for (size_t i = 0; i < count; ++i) {
    // O_NOFOLLOW guards only the last component of a path, so the components are opened one at a
    // time. Given a/b/c in one call, a link at a or b would still be followed.
    const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (next < 0) return host_failure("open", shown);
    fd = next;
  }
  return fd;
}

// A tarnel directory and everything below it into DEST/NAME (DEST is made when missing).
// The tree is built under a temporary name beside its final one and renamed into place
// without replacing anything, so a failure leaves nothing behind.
Status extract_subtree(Context& context, TarnelFile& file, const Args& args,
                       const std::string& path, const Limits& limits) {
  auto listed = required(tarnel_list_with_options(file.handle(), bytes_of(path), path.size(),
                                                  nullptr, 0, true, true, true, true, 0));
  if (!listed) return std::unexpected(listed.error());
  auto list = parse_message<proto::TarnelEntryList>(*listed);
  if (!list) return std::unexpected(list.error());
  const auto& entries = list->entries();
  // The directory itself counts as a node beside the entries below it, so 3 entries need a limit
  // of at least 4.
  const uint64_t nodes = static_cast<uint64_t>(entries.size()) + 1;
  if (nodes > limits.entries) {
    return failed("node count " + std::to_string(nodes) + " exceeds limit " +
                  std::to_string(limits.entries));
  }
  uint64_t total = 0;
  for (const proto::TarnelEntry& entry : entries) {
    if (entry.kind() != kWireFile) continue;
    if (entry.size() > limits.file_bytes) {
      return failed(entry.path() + " is " + std::to_string(entry.size()) + " bytes, limit is " +
                    std::to_string(limits.file_bytes));
    }
    // The sum is tested after each file and before anything is created, so a tree that is too
    // large leaves no trace on the host. Directories and links add nothing to it.
    total += entry.size();
    if (total > limits.total_bytes) {
      return failed(with_limit_hint("total extracted bytes " + std::to_string(total) +
                                        " exceeds limit " + std::to_string(limits.total_bytes),
                                    limits, args.arg(1)));
    }
  }

  const std::string& dest = args.arg(1);
  // An existing DEST is accepted here whatever it is; the open with O_DIRECTORY below then refuses
  // anything but a directory. Only the last component is made, so its parent must exist.
  if (mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) return host_failure("mkdir", dest);
  UniqueFd dest_fd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest_fd.get() < 0) return host_failure("open", dest);
  const std::string name = host_basename(path);
  std::random_device random;
  // The temporary directory lies in DEST itself, so the final rename stays within one directory
  // and can be done in one step. The random numbers keep simultaneous runs apart, and mkdirat
  // fails if the name is taken after all.
  const std::string temp =
      "." + name + ".tmp-" + std::to_string(random()) + std::to_string(random());
  const std::string temp_path = dest + "/" + temp;
  if (mkdirat(dest_fd.get(), temp.c_str(), 0700) != 0) return host_failure("mkdir", temp_path);
  UniqueFd root(
      openat(dest_fd.get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Removes the temporary tree on every return until keep is set. It is declared after dest_fd and
  // so destroyed before it, which means the descriptor it works through is still open.
  struct Cleanup {
    int dir_fd;
    std::string name;
    bool keep = false;
    ~Cleanup() {
      if (!keep) remove_tree(dir_fd, name);
    }
  } cleanup{dest_fd.get(), temp};
  if (root.get() < 0) return host_failure("open", temp_path);

  Progress progress(context.progress_enabled(), "extracting", context.err, total);
  progress.count_bytes_written();
  progress.tick_while_running();
  const bool permissions = args.flag("permissions");
  // Directory modes are noted here and applied after the loop: a directory set to 0500 straight
  // away could not take the entries that belong in it.
  std::vector<std::pair<std::string, uint32_t>> directories;  // relative path, mode
  const auto base = path_components(path);
  for (const proto::TarnelEntry& entry : entries) {
    auto all = path_components(entry.path());
    // Cuts off the components of path: for path /a/b the entry /a/b/c/d leaves c and d, and rel
    // becomes "/c/d". Every entry has to lie below path, since the last component left is used as
    // the name to create.
    const std::vector<std::string> parts(all.begin() + static_cast<ptrdiff_t>(base.size()),
                                         all.end());
    std::string rel;
    for (const auto& part : parts)
      rel += "/" + part;
    const std::string shown = dest + "/" + name + rel;
    // Opens the directory that will hold the entry, so one component fewer than the entry has. It
    // must exist by now, which requires the listing to name a directory before its contents.
    auto parent = open_below(root.get(), parts, parts.size() - 1, shown);
    if (!parent) return std::unexpected(parent.error());
    UniqueFd parent_fd(*parent);
    const std::string& leaf = parts.back();
    if (entry.kind() == kWireDirectory) {
      if (mkdirat(parent_fd.get(), leaf.c_str(), 0700) != 0) return host_failure("mkdir", shown);
      directories.emplace_back(rel, entry.permissions());
    } else if (entry.kind() == kWireFile) {
      const std::string host = temp_path + rel;
      // The library takes a host path and not a descriptor, so the file is named through the
      // temporary directory. Overwriting is off because nothing should be there yet in a new tree.
      if (!tarnel_extract_file(file.handle(), bytes_of(entry.path()), entry.path().size(),
                               bytes_of(host), host.size(), false)) {
        return library_failure();
      }
      if (permissions) {
        // The mode is set through a descriptor opened without following links, so it cannot reach
        // a file elsewhere through a link at this name.
        UniqueFd f(openat(parent_fd.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (f.get() < 0 || fchmod(f.get(), entry.permissions() & 0777) != 0) {
          return host_failure("chmod", shown);
        }
      }
      progress.add(1, entry.size());
    } else if (entry.kind() == kWireSymlink && !args.flag("no-symlinks")) {
      auto target = required(
          tarnel_get_symlink_target(file.handle(), bytes_of(entry.path()), entry.path().size()));
      if (!target) return std::unexpected(target.error());
      const std::string to = normalize_absolute(target->text());
      if (!below(to, path)) {
        std::fprintf(context.err, "tarnel: note: %s points outside %s (%s); not extracted\n",
                     entry.path().c_str(), path.c_str(), to.c_str());
        // A link leading out of the subtree is left out with a note and does not fail the
        // extraction, as its target would not be there to reach.
        continue;
      }
      const std::string dir = entry.path().substr(0, entry.path().rfind('/'));
      // The stored target is a tarnel path, which would mean something else on the host, so it is
      // rewritten relative to the link: /p/x/l reaching /p/y becomes "../y". Such a text also
      // stays right after the tree is renamed.
      const std::string text = relative_link_text(dir.empty() ? "/" : dir, to);
      if (symlinkat(text.c_str(), parent_fd.get(), leaf.c_str()) != 0) {
        return host_failure("symlink", shown);
      }
    }
  }
  if (permissions) {
    // Deepest first, so that a directory without write permission is closed last.
    std::reverse(directories.begin(), directories.end());
    for (const auto& [rel, mode] : directories) {
      auto parts = path_components(rel);
      auto fd = open_below(root.get(), parts, parts.size(), dest + "/" + name + rel);
      if (!fd) return std::unexpected(fd.error());
      UniqueFd dir_fd(*fd);
      if (fchmod(dir_fd.get(), mode & 0777) != 0)
        return host_failure("chmod", dest + "/" + name + rel);
    }
  }
  // Syncs the top directory before the rename, so that the final name does not reach the disk
  // ahead of it.
  if (fsync(root.get()) != 0) return host_failure("sync", temp_path);
  // A plain rename could replace an empty directory already standing at the name. RENAME_NOREPLACE
  // makes the test and the move one step, so nothing can appear in between.
  if (renameat2(dest_fd.get(), temp.c_str(), dest_fd.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return failed(dest + "/" + name + " already exists");
    return host_failure("rename", temp_path);
  }
  // From here the tree has its final name and must stay, even if the sync of DEST below fails.
  // That sync makes the rename itself lasting.
  cleanup.keep = true;
  if (fsync(dest_fd.get()) != 0) return host_failure("sync", dest);
  progress.finish("extracted");
  return {};
}

Status run_extract(Context& context, const Args& args) {
  const std::string dest = args.arg(1);
  // A link planted at DEST would send every entry wherever it points.
  if (struct stat st; lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return failed(dest + " is a symlink; extract into the directory itself, not a link to it");
  }
  auto limits = limits_of(args, dest);
  if (!limits) return std::unexpected(limits.error());
  auto file = open_tarnel_file(context, args.arg(0), Access::Read);
  if (!file) return std::unexpected(file.error());
  // "/" is the whole tarnel, which has no entry of its own to look up.
  if (args.count() == 3 && tarnel_path_argument(args.arg(2)) != "/") {
    return extract_one(context, *file, args, *limits);
  }

  Progress progress(context.progress_enabled(), "extracting", context.err);
  // One library call does the whole extraction: its progress is what the library counts of
  // it and what it has written.
  progress.follow_library_work("starting", true);
  progress.tick_while_running();
  if (!tarnel_extract_directory(file->handle(), bytes_of(dest), dest.size(), limits->file_bytes,
                                limits->total_bytes, limits->entries, !args.flag("no-symlinks"),
                                args.flag("permissions"), args.flag("overwrite"))) {
    // The library checks the limits on this route, so its message passes through with_limit_hint
    // to gain the same explanation as in extract_subtree. The fixed text is used when it left no
    // message.
    return failed(with_limit_hint(last_error_or("extraction failed"), *limits, dest));
  }
  progress.finish("extracted");
  return {};
}

// Arguments 0 and 1 are read without a test and depend on min_args being 2. The third is the
// optional PATH, which run_extract detects by the count. Order 24 puts extract between cat and rm.
const Command kCommands[] = {
    {.name = "extract",
     .synopsis = "FILE DEST [PATH] [--overwrite] [--permissions] [--max-file-bytes N] "
                 "[--max-total-bytes N] [--max-entries N] [--no-symlinks]",
     .summary = "extract the whole tarnel into a directory, or one file",
     .help = "Without PATH: every entry into the directory DEST. A missing DEST is built\n"
             "beside its final name and moved into place when complete; an existing one is\n"
             "filled, and files already there are replaced only with --overwrite. Everything\n"
             "is written below DEST: no host symlink on the way is followed, and a stored\n"
             "link is written relative to its own directory; a DEST that is itself a symlink\n"
             "is refused. Files are created 0600 and directories 0700 unless --permissions\n"
             "restores the stored modes.\n"
             "\n"
             "With PATH, a file: written to DEST (or DEST/NAME when DEST is a directory). A\n"
             "directory: with everything below it into DEST/NAME (DEST is made when missing),\n"
             "built under a temporary name and moved into place when complete; links that\n"
             "point outside PATH are left out, with a note.\n"
             "\n"
             "Limits (checked before anything is written): --max-file-bytes, --max-entries,\n"
             "and --max-total-bytes, which defaults to the free space at DEST.\n"
             "\n"
             "Memory: a tarnel is read from its file, piece by piece, within 128 MiB whatever\n"
             "its size: with a password, with or without the vault's owner key (its key then\n"
             "goes through the session agent), with the auto-open scope off, on a read-only\n"
             "medium, and a tarnel shared with you (opened read-only with your vault's profile\n"
             "keys, without a password).\n",
     .options = kExtractOptions,
     .min_args = 2,
     .max_args = 3,
     .run = run_extract,
     .order = 24},
};
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
