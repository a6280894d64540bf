#pragma once

// Opening and creating tarnel files for the commands, and committing their changes.

#include <string>

#include "command.h"
#include "library.h"

namespace tarnel::tool {

enum class Access { Read, Write };

class TarnelFile {
 public:
  TarnelFile(TarnelPtr handle, std::string path, bool in_memory)
      : handle_(std::move(handle)), path_(std::move(path)), in_memory_(in_memory) {}

  TarnelHandle* handle() const { return handle_.get(); }
  const std::string& path() const { return path_; }
  // Makes the handle's changes durable in the file.
  Status commit();

 private:
  TarnelPtr handle_;
  std::string path_;
  bool in_memory_;
};

// Opens the tarnel at path, asking for its password unless the session agent holds its key
// (under the auto-open scope "tarnels") and always_ask is false. What needs no secret (the
// file, its header, the vault) is checked before anything is asked; for writing, the vault's
// password is asked after the tarnel's when the owner key is not at hand.
Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access,
                                    bool always_ask = false);

// Creates a new tarnel at path behind a new password (asked twice on a terminal).
Result<TarnelFile> create_tarnel_file_password(Context& context, const std::string& path);

// Creates a new tarnel at path behind the public key of a contact of the vault.
Result<TarnelFile> create_tarnel_file_contact(Context& context, const std::string& path,
                                              const std::string& contact);

}  // namespace tarnel::tool
