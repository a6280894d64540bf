// tarnel info: what a tarnel file tells without its password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>

#include "command.h"
#include "host_io.h"
#include "messages.h"

namespace tarnel::tool {
namespace {

// Prints a labelled report on one tarnel file, built from three separate looks at its path.
// run_info first calls stat for size and mode, then has the library inspect the file and parses
// the answer; a failure in either returns before anything is printed. header_version reads the
// start of the file by itself while the report is being written, and its failures show up as
// version 0 rather than as an error. The table at the end ties run_info to the command name.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High four bits first: 0xa7 gives index 10, then 7, so "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The version field of the file's header as written there (0 when it is no header).
unsigned header_version(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t head[4096];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  // An empty file (0) and a read error (-1) both end as version 0; a short file is probed with
  // just the bytes that were read.
  return n > 0 ? tarnel_probe_format_version(head, static_cast<size_t>(n)) : 0;
}

Status run_info(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return failed("stat " + path + ": " + system_error(errno));
  auto inspected = required(tarnel_inspect_file(bytes_of(path), path.size()));
  if (!inspected) return std::unexpected(inspected.error());
  auto info = parse_message<proto::FileInspection>(*inspected);
  if (!info) return std::unexpected(info.error());
  std::FILE* out = context.out;
  std::fprintf(out, "file: %s\n", path.c_str());
  std::fprintf(out, "size: %" PRIu64 " bytes\n", static_cast<uint64_t>(st.st_size));
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 prints
  // as 0600.
  std::fprintf(out, "mode: %04o\n", static_cast<unsigned>(st.st_mode & 07777));
  std::fprintf(out, "tarnel id: %s\n", hex(bytes_view(info->tarnel_id())).c_str());
  std::fprintf(out, "header: %s\n", info->header_valid() ? "valid" : "damaged");
  std::fprintf(out, "format version: %u (this build writes %u)\n", header_version(path),
               static_cast<unsigned>(tarnel_format_version()));
  std::fprintf(out, "key directories: %" PRIu64 " (generation %" PRIu64 ")\n",
               info->key_directory_count(), info->key_directory_generation());
  std::fprintf(out, "commit authentication: %s\n", info->has_commit_auth() ? "present" : "none");
  std::fprintf(out, "key slots: %d\n", info->key_slots_size());
  for (const proto::KeySlot& slot : info->key_slots()) {
    std::fprintf(out, "  slot %" PRIu64 ": %s (%s)\n", slot.id(), slot.kind().c_str(),
                 slot.algorithm().c_str());
  }
  return {};
}

const Command kCommands[] = {
    {.name = "info",
     .synopsis = "FILE",
     .summary = "inspect a tarnel file without its password",
     .help = "Shows the header, the key directories and the key slots of FILE. Needs no\n"
             "password and takes no lock.\n",
     .min_args = 1,
     .max_args = 1,
     .run = run_info,
     .order = 28},
};
// Stays below kCommands, since objects in one source file are initialized in the order they are
// defined.
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
