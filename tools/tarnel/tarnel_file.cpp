#include "tarnel_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "host_io.h"
#include "secret_text.h"

namespace tarnel::tool {

Status TarnelFile::commit() {
  if (!tarnel_commit(handle_.get())) return library_failure();
  if (!in_memory_) return {};
  auto image = required(tarnel_to_bytes(handle_.get()));
  if (!image) return std::unexpected(image.error());
  return write_host_file_atomically(path_, image->bytes(), /*replace=*/true);
}

Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access) {
  (void)access;
  auto image = read_host_file(path);
  if (!image) return std::unexpected(image.error());
  auto password = context.password("Password for " + path + ": ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  TarnelPtr handle(
      tarnel_open_password(image->data(), image->size(), password->data(), password->size()));
  if (!handle) return library_failure();
  return TarnelFile(std::move(handle), path, /*in_memory=*/true);
}

Result<TarnelFile> create_tarnel_file_password(Context& context, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    return failed(path + " already exists");
  }
  auto password = context.password("New password for " + path + ": ", PasswordUse::New);
  if (!password) return std::unexpected(password.error());
  if (password->empty()) return failed("the password is empty; nothing was created");
  TarnelPtr handle(tarnel_create_password(password->data(), password->size()));
  if (!handle) return library_failure();
  auto image = required(tarnel_to_bytes(handle.get()));
  if (!image) return std::unexpected(image.error());
  if (auto written = write_host_file_atomically(path, image->bytes(), /*replace=*/false);
      !written) {
    return std::unexpected(written.error());
  }
  return TarnelFile(std::move(handle), path, /*in_memory=*/true);
}

Result<TarnelFile> create_tarnel_file_contact(Context&, const std::string&, const std::string&) {
  return failed("creating a tarnel for a contact needs the vault-aware exports");
}

}  // namespace tarnel::tool
