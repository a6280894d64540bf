/*
 * Chooses the directory where the session agent and its clients meet, makes or checks it, and vets
 * the socket path inside it. A path from socket_dir is created and repaired by prepare_socket_dir,
 * or merely checked by validate_socket_dir, and agent_socket_path then adds the socket's name.
 * Both directory routines take the type check from socket_dir_metadata, and the first check that
 * fails decides the error. Nothing is remembered between calls: the file system is asked each
 * time.
 */
#include "vault_api/agent_socket_dir.h"

#include <cerrno>
#include <cstdio>

#include "platform/process.h"
#include "platform/unix_socket.h"
#include "vault_api/agent_environment.h"

namespace tarnel::vault {

namespace {

IoError not_owned(const std::string& path) {
  return {IoErrorKind::PermissionDenied,
          "session agent directory is not owned by the current user: " + path};
}

std::string octal(uint32_t mode) {
  // Sixteen bytes hold any uint32_t in octal: 32 bits need at most 11 digits, plus the terminating
  // zero.
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

}  // namespace

IoOutcome<std::string> socket_dir(const platform::Environment& env) {
  if (auto dir = path_variable(env, "TARNEL_SESSION_AGENT_DIR")) return *dir;
  if (auto runtime = path_variable(env, "XDG_RUNTIME_DIR"))
    return agent_dir_entry(*runtime, "tarnel");
  return std::unexpected(
      IoError{IoErrorKind::NotFound,
              "no session agent directory: set XDG_RUNTIME_DIR or TARNEL_SESSION_AGENT_DIR"});
}

std::string agent_dir_entry(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty dir gets the slash too, so "" with "x" gives "/x" at the root, not a relative path.
  // "/run" and "/run/" both give "/run/x".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

IoOutcome<std::string> agent_socket_path(const std::string& dir) {
  std::string path = agent_dir_entry(dir, kAgentSocketName);
  // The limit applies to the whole path, socket name included, and a path exactly at the limit
  // passes. With the 10 bytes of "agent.sock" and a slash, dir itself may have at most the limit
  // less 11 bytes.
  if (path.size() > platform::max_socket_path_len()) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, "session agent socket path is too long (at most " +
                                               std::to_string(platform::max_socket_path_len()) +
                                               " bytes): " + path});
  }
  return path;
}

IoOutcome<platform::FileInfo> socket_dir_metadata(const std::string& path) {
  auto info = platform::entry_info(platform::kCurrentDirectory, path.c_str(), false);
  if (!info) return std::unexpected(IoError::from_errno(info.error()));
  // Tested ahead of the general kind check, so that a link is reported as PermissionDenied rather
  // than as a path that is not a directory.
  if (info->kind == platform::FileKind::Symlink) {
    return std::unexpected(IoError{IoErrorKind::PermissionDenied,
                                   "session agent directory must not be a symlink: " + path});
  }
  if (info->kind != platform::FileKind::Directory) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput,
                                   "session agent directory path is not a directory: " + path});
  }
  return *info;
}

IoOutcome<void> validate_socket_dir(const std::string& path) {
  auto info = socket_dir_metadata(path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->owner != platform::effective_user_id()) return std::unexpected(not_owned(path));
  // 0077 selects the group and other bits: 0750 leaves 0050 and is refused, while 0700 and 0500
  // leave 0 and pass. The owner's own bits are not judged here.
  if ((info->mode & 0077) != 0) {
    return std::unexpected(IoError{IoErrorKind::PermissionDenied,
                                   "session agent directory is accessible by other users: " + path +
                                       " (mode " + octal(info->mode & 0777) + ")"});
  }
  return {};
}

IoOutcome<void> prepare_socket_dir(const std::string& path) {
  auto present = platform::entry_info(platform::kCurrentDirectory, path.c_str(), false);
  if (!present) {
    // Only ENOENT leads to creation; another failure, such as EACCES on a parent, says nothing
    // about whether the directory exists.
    if (present.error() != ENOENT) return std::unexpected(IoError::from_errno(present.error()));
    // Made private from the start, so that no one else can slip into it before the mode is set.
    if (const int err = platform::make_directories(path.c_str(), 0700); err != 0) {
      return std::unexpected(IoError::from_errno(err));
    }
  }
  // Looked up anew in both cases, so that a directory just made and one found here go through the
  // same type and owner checks.
  auto info = socket_dir_metadata(path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->owner != platform::effective_user_id()) return std::unexpected(not_owned(path));
  // The mode is set through the directory itself, so that a link swapped in meanwhile is not
  // followed.
  auto dir = platform::open_directory(platform::kCurrentDirectory, path.c_str(), false);
  if (!dir) return std::unexpected(IoError::from_errno(dir.error()));
  // The path may have come to name another directory since the lookup above, so the owner is
  // checked again on the descriptor, which is what set_mode acts on.
  auto opened = platform::file_info(dir->get());
  if (!opened) return std::unexpected(IoError::from_errno(opened.error()));
  if (opened->owner != platform::effective_user_id()) return std::unexpected(not_owned(path));
  // Every exchange passes here: a directory that has the mode already is left as it is.
  if ((opened->mode & 07777) != 0700) {
    if (const int err = platform::set_mode(dir->get(), 0700); err != 0) {
      return std::unexpected(IoError::from_errno(err));
    }
  }
  // The checks above ended on the descriptor, but the caller holds only the path, so the path has
  // the last word.
  return validate_socket_dir(path);
}

IoOutcome<void> check_socket_path(const std::string& path) {
  auto info = platform::entry_info(platform::kCurrentDirectory, path.c_str(), false);
  if (!info) {
    if (info.error() == ENOENT) return {};
    return std::unexpected(IoError::from_errno(info.error()));
  }
  if (info->kind == platform::FileKind::Symlink) {
    return std::unexpected(
        IoError{IoErrorKind::PermissionDenied,
                "refusing to remove symlink at session agent socket path: " + path});
  }
  // is_socket is asked only for kind Other; a regular file or a directory is refused without it.
  if (info->kind != platform::FileKind::Other || !platform::is_socket(path.c_str())) {
    return std::unexpected(
        IoError{IoErrorKind::AlreadyExists,
                "session agent socket path exists and is not a socket: " + path});
  }
  return {};
}

}  // namespace tarnel::vault
