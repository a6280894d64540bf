#pragma once

// Opening and creating tarnel files for the commands, and committing their changes.
//
// A tarnel is opened file-backed through the vault wherever tarnel.h allows it: with the
// content key the session agent holds, or with the password (signed with the vault's owner
// key). Reading works without the owner key too: the password unlocks the content key into
// the agent, which then opens the file with a throw-away signing key (never used: such a
// handle is never committed). Only where no such route exists is the file mapped and opened
// from its bytes, which the library copies into memory once: a contact's key (tarnel.h opens
// a contact's tarnel only from its bytes), and the auto-open scope "off" without the owner
// key (a file opens only with the owner key or with a content key from the agent, and under
// "off" the agent may hold none).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "library.h"

namespace tarnel::tool {

enum class Access { Read, Write };

class TarnelFile {
 public:
  // read_only says why the handle may not be committed; empty for a writable one.
  TarnelFile(TarnelPtr handle, std::string path, std::string read_only = {})
      : handle_(std::move(handle)), path_(std::move(path)), read_only_(std::move(read_only)) {}

  TarnelHandle* handle() const { return handle_.get(); }
  const std::string& path() const { return path_; }
  // Makes the handle's changes durable in the file.
  Status commit();
  // Removes a key slot. The library writes the whole tarnel afresh, with every change the
  // handle holds (slots added since the last commit too), and renames it over the file: the
  // file holds either all of it or none, whenever the process stops.
  Status remove_key_slot(uint64_t slot);
  // The file's identity just after this command created it, for remove_created_tarnel.
  void note_created();
  // Puts a staged creation's file at its path once its first commit is made, and notes it as
  // created.
  Status publish_created();

 private:
  friend void remove_created_tarnel(TarnelFile file);
  TarnelPtr handle_;
  std::string path_;
  std::string read_only_;
  dev_t created_dev_ = 0;
  ino_t created_ino_ = 0;
};

// Opens the tarnel at path: with the agent's key (under the auto-open scope "tarnels", unless
// always_ask), one of the vault's profile keys (a tarnel shared with the user: read-only) or its
// password. What needs no secret (the file, its header, the vault) is checked before anything is
// asked; for writing, the vault's password is asked after the tarnel's when the owner key is not
// at hand.
Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access,
                                    bool always_ask = false);

// Refuses, before anything is asked, a tarnel that only a contact key opens (it opens
// read-only), unless the session agent holds its content key.
Status check_writable(const std::string& path);

// A tarnel made behind a new password, staged: nothing is at its path until its first commit
// and publish, while its slot's password key is derived beside the content's work.
struct CreatedWithPassword {
  TarnelFile file;
  SecretText password;
  bool vault_asked = false;
  // Once the file is at its path: keeps its key in the agent for --ttl.
  Status keep_key(const Context& context);
};

// Makes a new tarnel for path behind a new password (asked twice on a terminal); the caller adds
// content and commits, then publishes, or drops it (remove_created_tarnel) should that fail.
Result<CreatedWithPassword> create_tarnel_file_password(Context& context, const std::string& path);

// A tarnel just created for contacts, with the vault that knows them and the labels its
// slots get there (the recipients' names) once the content is committed.
struct CreatedForContacts {
  TarnelFile file;
  VaultDirectoryPtr vault;
  std::vector<std::pair<uint64_t, std::string>> labels;
  // Labels say whose each slot is (slot ls; and no profile key is tried for a contact's).
  Status remember_labels();
};

// Makes a new tarnel for path with one contact slot per recipient: a contact of the vault or
// one of its own profiles (so that its owner opens it again), staged as a password creation is:
// the caller adds content, commits and publishes, or drops it (remove_created_tarnel) should
// that fail.
Result<CreatedForContacts> create_tarnel_file_contacts(Context& context, const std::string& path,
                                                       const std::vector<std::string>& recipients);

// Removes a file this command has just created (its handle, which holds the lock, is released
// first), when the path still names that file.
void remove_created_tarnel(TarnelFile file);

}  // namespace tarnel::tool
