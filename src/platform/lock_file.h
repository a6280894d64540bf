#pragma once

// Advisory locks on lock files, and the holder record a lock file carries.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace tarnel::platform {

// What open_lock_file gives for a lock file it will not use: see kUnsafeLockFileText.
inline constexpr int kUnsafeLockFile = -2;
inline constexpr std::string_view kUnsafeLockFileText =
    "lock file is not this user's private file (a regular file of mode 0600 with one link)";

// Opens the lock file at path for reading and writing. With create it is made (0600) when
// missing, never through a link. A lock file that is there is used only when it is a regular
// file of the caller's, of mode 0600 and with one link: else kUnsafeLockFile. A name planted
// in a shared directory (a link to another file, another user's file) is never written.
[[nodiscard]] IoResult<UniqueFd> open_lock_file(const char* path, bool create);
// Takes the exclusive lock of the open file without waiting: 0, or EWOULDBLOCK while another
// open file description holds it. Closing the last descriptor of it drops the lock.
[[nodiscard]] int try_lock_exclusive(int fd) noexcept;
void unlock(int fd) noexcept;
// Makes text the whole content of the open file, durably.
[[nodiscard]] int rewrite_file(int fd, std::string_view text);
// The file's content, not through a link; reading stops once more than limit bytes are in.
[[nodiscard]] IoResult<std::string> read_file_up_to(const char* path, size_t limit);

}  // namespace tarnel::platform
