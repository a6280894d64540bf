#pragma once

// The host-file side of extraction. Tarnel paths are untrusted input against the host: every
// operation here works relative to an open directory descriptor, one plain name at a time, and
// never follows a symbolic link that is already on the host, so nothing an archive holds can
// make a write land outside the extraction root.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async_sync.h"
#include "platform/unique_fd.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/extraction_options.h"

namespace tarnel::engine {

// How many names a temporary file or directory tries before giving up.
inline constexpr uint32_t kTempNameAttempts = 1000;
// The largest single write of a run of zero bytes.
inline constexpr size_t kZeroPieceBytes = 8192;
// What extraction creates before an entry's own mode is applied: private to the user.
inline constexpr uint32_t kCreatedFileMode = 0600;
inline constexpr uint32_t kCreatedDirectoryMode = 0700;

// Descriptors are owned by the platform's type.
using platform::UniqueFd;

class DurableBatch;

// A host error number: the moves hand it to their caller, which decides what it means.
using HostStatus = std::expected<void, int>;

// Io carrying the host error's text.
Error host_error(int err);
// Io "{op} {path}: {host error's text}": what failed, and on which host path.
Error host_error(int err, std::string_view op, std::string_view path);
// The same for name in the open directory dir_fd, whose path is asked of the kernel: only
// once something failed, so that no step that succeeds pays for its message.
Error host_error_at(int err, std::string_view op, int dir_fd, std::string_view name);
// The same for the open file or directory fd itself ("{op}: {text}" where it has no path).
Error host_error_on(int err, std::string_view op, int fd);
// SecurityLimitExceeded "destination exists: {host path}".
Error destination_exists(std::string_view host_path);
// SecurityLimitExceeded "extraction destination escaped root": also what a host symbolic link
// met on the way down gives, since following it could lead anywhere.
Error escaped_root();

// Where an entry goes below the root.
struct HostDestination {
  // The root joined with the entry's components: for messages and path-based callers.
  std::string host_path;
  // The components alone, joined by "/": never empty, each a plain name.
  std::string relative;

  // The last component.
  std::string_view name() const noexcept;
  // The components before the last one; empty for an entry directly below the root.
  std::string_view parent() const noexcept;
};

// Maps a stored entry path below the canonical root. The entry path must be canonical, and
// each of its components a plain name; the joined result must begin with the root.
[[nodiscard]] Result<HostDestination> checked_destination(std::string_view root,
                                                          std::string_view entry_path);

// Opens the canonical extraction root as a directory, the anchor of every later operation.
[[nodiscard]] Result<UniqueFd> open_root_directory(const std::string& canonical_root);

// Opens the directory at relative (plain names joined by "/"; empty is dir_fd itself) below
// dir_fd. No symbolic link is followed on the way; with create, missing directories are made
// 0700. A symbolic link on the way is escaped_root(); anything else in the way is Io.
[[nodiscard]] Result<UniqueFd> open_directory_beneath(int dir_fd, std::string_view relative,
                                                      bool create);

// The directory name below dir_fd, made with mode (before the creation mask) and opened. In a
// tree being built, where a name is nearly always missing, this makes it before looking: one
// system call fewer than opening it, failing and making it. Something already there is opened
// as open_directory_beneath would, a host link refused; made, when given, tells which it was.
[[nodiscard]] Result<UniqueFd> make_directory_beneath(int dir_fd, std::string_view name,
                                                      uint32_t mode, bool* made = nullptr);

enum class HostEntryKind : uint8_t { Missing, Directory, RegularFile, Symlink, Other };
// What is at name in dir_fd, the name itself (a symbolic link is not followed).
[[nodiscard]] Result<HostEntryKind> entry_kind_at(int dir_fd, std::string_view name);

// ".tarnel-extract-{pid}-{seed}-{attempt}.tmp" and ".tarnel-extract-{pid}-{attempt}.tmpdir".
std::string temp_file_name(uint64_t seed, uint32_t attempt);
std::string temp_directory_name(uint32_t attempt);

struct TempFile {
  std::string name;
  UniqueFd fd;
};
// A new 0600 file in dir_fd, opened for writing, under the first free temporary name.
[[nodiscard]] Result<TempFile> create_temp_file(int dir_fd, uint64_t seed);

struct TempDirectory {
  std::string name;
  // parent_path joined with the name: canonical when parent_path is.
  std::string path;
  UniqueFd fd;
};
// A new 0700 directory in parent_fd (whose path is parent_path) under the first free name.
[[nodiscard]] Result<TempDirectory> create_temp_directory(int parent_fd,
                                                          std::string_view parent_path);

// A file's content on its way to its destination: written into a temporary file beside it and
// moved into place only by commit, so a failure leaves nothing at the destination. Dropping it
// uncommitted removes the temporary file.
class StagedFile {
 public:
  // A temporary file in dir_fd for the destination name (host_path names it in errors).
  // Without overwrite, something already at the name fails here, before any content is written.
  [[nodiscard]] static Result<StagedFile> create(int dir_fd, std::string_view name,
                                                 std::string host_path, uint64_t seed,
                                                 bool overwrite);
  // The destination itself, created new, for a directory nobody else writes to (a staging
  // directory that becomes the destination as a whole): a failure removes what was written.
  // It is made kCreatedFileMode, or with mode, which the caller knows the creation mask keeps
  // whole; commit then sets no mode that it already has.
  [[nodiscard]] static Result<StagedFile> create_in_place(
      int dir_fd, std::string_view name, std::string host_path,
      std::optional<uint32_t> mode = std::nullopt);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // The temporary file, open for writing. dir_fd must stay open until the file is dropped.
  int fd() const noexcept { return file_.get(); }

  // Gives the file its mode, then moves it into place. With restore_permissions the mode is
  // the entry's; otherwise a file it replaces keeps its own mode, and a new one stays 0600.
  // Without overwrite it never replaces anything ("destination exists: {}"); with overwrite a
  // replacing file is synced first, so a crash leaves the old content or the new. Success or
  // not, the temporary file is gone afterwards. With durable, the placed file goes to it open,
  // to be synced with others, instead of being closed here.
  [[nodiscard]] Status commit(uint32_t entry_mode, const ExtractOptions& options,
                              DurableBatch* durable = nullptr);

 private:
  StagedFile(int dir_fd, std::string name, std::string temp_name, std::string host_path,
             UniqueFd file, bool overwrite, std::optional<uint32_t> mode = std::nullopt)
      : dir_fd_(dir_fd),
        name_(std::move(name)),
        temp_name_(std::move(temp_name)),
        host_path_(std::move(host_path)),
        file_(std::move(file)),
        overwrite_(overwrite),
        mode_(mode) {}
  [[nodiscard]] Status place(uint32_t entry_mode, const ExtractOptions& options,
                             DurableBatch* durable);

  int dir_fd_;
  std::string name_;
  std::string temp_name_;  // empty once committed or moved from; name_ when in place
  std::string host_path_;
  UniqueFd file_;
  bool overwrite_;
  std::optional<uint32_t> mode_;  // the file's permission bits, where known exactly
};

// The text of the host link for the symlink entry link_path -> target: the target relative to
// the link's own directory ("/dir/link" -> "/docs/a" gives "../docs/a"). Both must be valid
// file-form paths, so the text never climbs above the root.
[[nodiscard]] Result<std::string> relative_symlink_text(std::string_view link_path,
                                                        std::string_view target);

// Creates the host link name in dir_fd for the entry link_path -> target. Without overwrite,
// anything at the name is "destination exists: {}"; with overwrite a file or link there is
// replaced in one rename (a directory is not).
[[nodiscard]] Status create_symlink(int dir_fd, std::string_view name, std::string_view host_path,
                                    std::string_view link_path, std::string_view target,
                                    bool overwrite);

// Renames from (in from_dir) to to (in to_dir), replacing a file there as rename does. Across
// devices the file is copied beside to, renamed into place and then the source removed.
[[nodiscard]] HostStatus move_file(int from_dir, std::string_view from, int to_dir,
                                   std::string_view to);
// Renames a directory tree, replacing only an empty directory, and only with replace (else
// anything at to is EEXIST). Across devices the tree is copied into a temporary directory
// beside to, renamed into place and the source tree removed; a failed copy leaves nothing at
// to. An error in removing the source after that leaves the moved tree in place and what
// remains of the source.
[[nodiscard]] HostStatus move_directory(int from_dir, std::string_view from, int to_dir,
                                        std::string_view to, bool replace = true);
// Copies the open directory from_fd to the directory to in to_parent (made 0700 when missing):
// links are re-created with the same text, never followed; regular files and directories are
// copied with their permission bits; other kinds are skipped.
[[nodiscard]] HostStatus copy_directory_recursive(int from_fd, int to_parent, std::string_view to);
// Removes name in dir_fd and, for a directory, everything below it; links are removed, never
// followed.
[[nodiscard]] HostStatus remove_tree(int dir_fd, std::string_view name);

// Applies mode (its permission bits only) to the open file or directory when the options ask
// for it; otherwise what it was created with stays.
[[nodiscard]] Status restore_permissions(int fd, uint32_t mode, const ExtractOptions& options);

// Writes all of bytes, retrying interrupted writes; a write that takes nothing is
// Io "failed to write whole buffer".
[[nodiscard]] Status write_all(int fd, std::span<const uint8_t> bytes);
// Writes all of bytes at offset, leaving the file position alone.
[[nodiscard]] Status write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset);
// Asks the kernel to start writing [offset, offset + length) of the file out without waiting
// for it (length 0: to the end of the file). Left to the kernel, a large extraction would sit
// in memory and reach the disk only at the caller's sync; started early, the disk works while
// the next pieces decode. A kernel that cannot do it changes nothing.
void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept;
// Turns on direct writes for the open file: data goes from the caller's buffer to the disk,
// without first being copied into the page cache and written back from there. Returns the
// alignment that every offset, length and buffer address must then keep, or 0 (and nothing
// changed) when the file system does not take direct writes.
size_t enable_direct_writes(int fd) noexcept;
// Back to ordinary writes.
void disable_direct_writes(int fd) noexcept;
// write_all_at on a file with direct writes on: false when the file system refuses the write
// as it is (its offset, length or buffer not aligned as it needs), in which case some of the
// bytes may have been written; the caller writes them again the ordinary way.
[[nodiscard]] Result<bool> write_all_at_direct(int fd, std::span<const uint8_t> bytes,
                                               uint64_t offset);
// Reserves the blocks of the file's first size bytes, so that writes into them are
// overwrites. Best effort: where the file system cannot, the writes allocate as usual and
// report what goes wrong.
void reserve_file_blocks(int fd, uint64_t size) noexcept;
// Makes the file exactly size bytes long; bytes never written read as zeros.
[[nodiscard]] Status set_file_size(int fd, uint64_t size);
// Writes count zero bytes in pieces of at most kZeroPieceBytes, each written whole: holes
// become real zeros.
[[nodiscard]] Status write_zeroes(int fd, uint64_t count);

// Makes path and its missing parents (0700); an existing directory is fine.
[[nodiscard]] Status create_directory_path(const std::string& path);
// The absolute path with every host symbolic link resolved.
[[nodiscard]] Result<std::string> canonical_path(const std::string& path);
// Syncs an open directory, so that names made or removed in it survive a crash.
[[nodiscard]] Status sync_directory(int fd);

// A DurableBatch hands its descriptors to the kernel this many at a time, and keeps at most
// kDurableInFlight in flight. All the batches of the process together hold at most half its
// limit of open files (often 1024, which four workers' batches would reach), and wait for
// their own syncs to end beyond it.
inline constexpr size_t kDurableBatchSize = 64;
inline constexpr size_t kDurableInFlight = 4 * kDurableBatchSize;
// Where a sync writes in place (no journal), it writes the file's inode-table and directory
// blocks itself, the very blocks the next files made change, and each of those creations then
// waits for the writes: creating files beside running syncs cost several times as much. A
// batch of files made there holds this many finished files before it starts their syncs. With
// a journal the syncs share its commits as they come, and holding them back is slower.
inline constexpr size_t kDurableHold = 4096;

// The hold for a batch of the files made in dir_fd: kDurableHold where syncs write in place, 0
// (each batch synced as it fills) elsewhere.
[[nodiscard]] size_t durable_hold(int dir_fd) noexcept;

// Makes what an extraction wrote durable, several at a time: each file or directory is handed
// over open once complete, and each full batch is synced side by side by the kernel's
// asynchronous fsync while the caller goes on writing (one after another, at once, where the
// kernel has no asynchronous fsync), so that the syncs share their journal commits; fewer than
// a batch, all there is, are synced one by one at flush unless a context is at hand already.
// The batches are started and reaped on a thread of the batch's own: starting a sync runs
// the file system's writeback of the file on the starting thread's processor, which would
// otherwise hold up the caller's next files. Only what was handed over is synced, so the time
// taken does not depend on what other processes have written. With a hold, the files' data
// still goes on its way as they come, but their syncs wait until the hold is full (or flush),
// and then run side by side in the same way. Nothing is known to be durable before flush has
// returned.
class DurableBatch {
 public:
  // Files need their data and what finds it; directories their names as well.
  enum class Kind : uint8_t { FileData, Directory };
  explicit DurableBatch(Kind kind, size_t hold = 0) noexcept;
  DurableBatch(const DurableBatch&) = delete;
  DurableBatch& operator=(const DurableBatch&) = delete;
  // Waits for the syncs still running and closes everything; what was never started is
  // closed unsynced.
  ~DurableBatch();

  // Takes fd over; a full batch is started at once. A failed sync met so far is returned.
  [[nodiscard]] Status add(UniqueFd fd);
  // Syncs what is left, waits for every sync and closes every descriptor; the first failure
  // is returned.
  [[nodiscard]] Status flush();

  // About the most descriptors a batch with hold keeps open before its caller waits, within
  // the process's share.
  static constexpr size_t descriptors_held(size_t hold) noexcept {
    return hold + kDurableInFlight + kDurableBatchSize;
  }

 private:
  // Takes over what add handed in, on the syncing thread (the batch's own, or the caller's
  // where no thread could be had); last: the flush, or, with abandon, the end unsynced.
  void absorb(std::vector<UniqueFd>& fds, bool last, bool abandon);
  void run_syncer();
  // Hands what came in to the syncing thread, starting it when needed; with the lock held.
  void wake_syncer(std::unique_lock<std::mutex>& lock);
  // The files handed in so far, taken over; under the lock.
  std::vector<UniqueFd> take_incoming();
  // Takes the files handed in and absorbs them on the calling thread, the lock let go meanwhile.
  void absorb_on_caller(std::unique_lock<std::mutex>& lock, bool last, bool abandon);
  // Stops the syncing thread after its last round (abandon: without syncing what is left).
  void finish(bool abandon);
  // kept_only: only with a context kept from an earlier batch, never a new one.
  bool async_ready(bool kept_only = false);
  void submit_pending();
  // Takes at least min finished syncs (0: only those already done) and closes their files.
  void reap(long min);
  void sync_pending_one_by_one();
  // Counts descriptors taken over and given up, here and across the process's batches.
  void hold() noexcept;
  void let_go(size_t n) noexcept;
  bool over_limit() const noexcept;
  // Keeps the first failure; fd, when known, is what failed, and its path is asked for only
  // then.
  void note(int err, int fd = -1) noexcept;
  [[nodiscard]] Status status() const;

  Kind kind_;
  size_t hold_;  // finished files kept unsynced, their data on its way (0: none)
  // Shared between the caller and the syncing thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;  // the syncing thread: work asked for, or the end
  std::condition_variable room_;  // the caller: descriptors let go, or the thread is done
  std::vector<UniqueFd> incoming_;
  bool closing_ = false;
  bool abandon_ = false;
  bool requested_ = false;  // the syncing thread is to take what came in
  bool busy_ = false;       // the syncing thread is at work on what it took
  bool inline_ = false;     // no thread could be had: the caller syncs
  std::thread syncer_;
  std::atomic<bool> failed_{false};  // set once first_error_ is
  // The syncing thread's own (the caller's before that thread starts and after it ended).
  std::vector<UniqueFd> pending_;
  std::vector<UniqueFd> in_flight_;  // by slot, the number the kernel hands back
  std::vector<size_t> free_slots_;
  size_t running_ = 0;
  std::optional<platform::AsyncSyncs> async_;  // once set up
  bool async_tried_ = false;
  bool async_usable_ = false;
  int first_error_ = 0;
  std::string first_error_path_;  // of the first failure, where known
  std::atomic<size_t> held_{0};   // descriptors this batch holds, coming in, pending or in flight
  size_t limit_;                  // how many all batches may hold together
};

// For tests: called with every descriptor that extraction syncs, just before the sync.
using SyncObserver = void (*)(int fd);
void set_sync_observer(SyncObserver observer) noexcept;
// For tests: the hold durable_hold gives for every directory, whatever its file system
// (nullopt: what the file system needs again).
void set_durable_hold_override(std::optional<size_t> hold) noexcept;

}  // namespace tarnel::engine
