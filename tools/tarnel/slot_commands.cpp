// tarnel slot ls|add-password|add-contact|rm|rename and tarnel passwd: the access slots of a
// tarnel (a password or a contact key each unlocks its content key) and the vault's labels
// for them.
#include <algorithm>
#include <charconv>

#include "messages.h"
#include "secret_text.h"
#include "tarnel_file.h"
#include "value_input.h"
#include "vault_session.h"

namespace tarnel::tool {
namespace {

// Takes the whole text or nothing: from_chars must stop exactly at the end. "12" gives 12, while
// "12x" stops early, "-1" and " 1" do not start with a digit, and 18446744073709551616 is out of
// range for 64 bits; all of these are refused as a wrong call.
Result<uint64_t> slot_argument(const std::string& text) {
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return wrong_call("a slot id is a decimal number, not \"" + text + "\"");
  }
  return id;
}

// Asks the open handle, so it needs an opened tarnel. run_ls and run_rename read the slots from
// the file's header instead and do without one.
Result<proto::KeySlotList> slots_of(TarnelHandle* tarnel) {
  auto list = required(tarnel_list_key_slots(tarnel));
  if (!list) return std::unexpected(list.error());
  return parse_message<proto::KeySlotList>(*list);
}

// Copies the bytes, so that the result does not point into the local id, which ends with this
// function.
Result<std::vector<uint8_t>> tarnel_id_of(TarnelHandle* tarnel) {
  auto id = required(tarnel_id(tarnel));
  if (!id) return std::unexpected(id.error());
  return std::vector<uint8_t>(id->bytes().begin(), id->bytes().end());
}

// Returns the slot by value because the list it is found in is local. Callers use it both to check
// that an id exists and to get the full slot that remember_label needs, not just its number.
Result<proto::KeySlot> find_slot(TarnelHandle* tarnel, uint64_t id) {
  auto slots = slots_of(tarnel);
  if (!slots) return std::unexpected(slots.error());
  for (const proto::KeySlot& slot : slots->slots())
    if (slot.id() == id) return slot;
  return failed("no key slot " + std::to_string(id) + "; see tarnel slot ls");
}

// Works from the header alone and asks for no password. The labels are an extra: when the vault
// does not open quietly, or its labels cannot be read, the list stays empty and the slots are
// printed with a blank last column. Labels are looked up by the tarnel's id, not its path, so they
// follow a file that was moved.
Status run_ls(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  auto inspection = required(tarnel_inspect_file(bytes_of(path), path.size()));
  if (!inspection) return std::unexpected(inspection.error());
  auto info = parse_message<proto::FileInspection>(*inspection);
  if (!info) return std::unexpected(info.error());
  proto::AccessSlotLabelList labels;
  if (auto vault = open_vault_quietly()) {
    if (auto found = slot_labels(vault->get(), bytes_view(info->tarnel_id())))
      labels = std::move(*found);
  }
  std::fprintf(context.out, "%-4s %-9s %-36s %s\n", "id", "kind", "algorithm", "label");
  for (const proto::KeySlot& slot : info->key_slots()) {
    std::string label;
    // More than one label can match a slot; they are joined in list order, so "home" and "laptop"
    // print as "home, laptop".
    for (const proto::AccessSlotLabel& l : labels.labels())
      if (labels_slot(l, slot)) label = label.empty() ? l.label() : label + ", " + l.label();
    std::fprintf(context.out, "%-4llu %-9s %-36s %s\n", static_cast<unsigned long long>(slot.id()),
                 slot.kind().c_str(), slot.algorithm().c_str(), label.c_str());
  }
  return {};
}

Status check_new_password_source(const Context& context, const Args& args) {
  return check_second_secret(context, args, "new-password-fd", "new password");
}

// Both callers run this before they add a slot, which is what makes "nothing was changed" true.
// Keep that order if a caller changes. An empty password is refused here because the reader can
// return one without an error, for example from a descriptor that ends at once.
Result<SecretText> new_password(Context& context, const Args& args, const std::string& path) {
  auto password = read_second_secret(context, args, "new-password-fd",
                                     "New password for " + path + ": ", PasswordUse::New);
  if (!password) return password;
  if (password->empty()) return failed("the new password is empty; nothing was changed");
  return password;
}

// Checks that need no secret run first, then the passwords are read in a fixed order: the
// tarnel's, the vault's if a label was given, and the new one last. With descriptors that several
// secrets share, changing this order would hand a line to the wrong reader. Only then is the slot
// added and committed, and the label stored.
Status run_add_password(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const auto label = args.value("label");
  if (auto checked = check_new_password_source(context, args); !checked) return checked;
  if (auto writable = check_writable(path); !writable) return writable;
  // The tarnel's password first, then the vault's, as every command asks them. A vault that
  // does not open leaves the tarnel as it was: nothing is committed before it opened.
  auto file = open_tarnel_file(context, path, Access::Write);
  if (!file) return std::unexpected(file.error());
  std::optional<VaultDirectoryPtr> vault;
  if (label) {
    auto opened = open_default_vault(context);
    if (!opened) return std::unexpected(opened.error());
    vault = std::move(*opened);
  }
  auto password = new_password(context, args, path);
  if (!password) return std::unexpected(password.error());
  const uint64_t slot = tarnel_add_password(file->handle(), password->data(), password->size());
  // UINT64_MAX is the library's failure value for a new slot id, so it must be tested before the
  // number is used as an id.
  if (slot == UINT64_MAX) return library_failure();
  // The label comes after the commit, so the vault never names a slot that the file does not have.
  // An error from the label steps below therefore returns with the new slot already in the file.
  if (auto committed = file->commit(); !committed) return committed;
  if (vault) {
    auto id = tarnel_id_of(file->handle());
    if (!id) return std::unexpected(id.error());
    auto added = find_slot(file->handle(), slot);
    if (!added) return std::unexpected(added.error());
    if (auto stored = remember_label(vault->get(), *id, *added, *label); !stored) return stored;
  }
  std::fprintf(context.out, "added password slot %llu\n", static_cast<unsigned long long>(slot));
  return {};
}

// Unlike run_add_password, this one opens the vault in every case, since the contact's public key
// comes from it. The key is loaded before the tarnel is touched, so an unknown contact ends the
// command with the file as it was.
Status run_add_contact(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  const std::string& contact = args.arg(1);
  if (auto writable = check_writable(path); !writable) return writable;
  auto file = open_tarnel_file(context, path, Access::Write);
  if (!file) return std::unexpected(file.error());
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto key = load_contact(vault->get(), contact);
  if (!key) return std::unexpected(key.error());
  const uint64_t slot =
      tarnel_add_contact(file->handle(), key->get(), bytes_of(contact), contact.size());
  if (slot == UINT64_MAX) return library_failure();
  if (auto committed = file->commit(); !committed) return committed;
  auto id = tarnel_id_of(file->handle());
  if (!id) return std::unexpected(id.error());
  auto added = find_slot(file->handle(), slot);
  if (!added) return std::unexpected(added.error());
  // Without --label the contact's own name becomes the label. slots_are_others() in
  // tarnel_file.cpp compares labels with contact names to skip slots made for other people, and a
  // custom text does not match there unless it is itself a contact's name.
  if (auto stored =
          remember_label(vault->get(), *id, *added, args.value("label").value_or(contact));
      !stored) {
    return stored;
  }
  std::fprintf(context.out, "added contact slot %llu for %s\n",
               static_cast<unsigned long long>(slot), contact.c_str());
  return {};
}

// After a slot's removal: the vault forgets the slot's label when it opens unasked. A label left
// behind is never shown for a later slot of the id (labels_slot), but it is reported.
Status forget_label(TarnelFile& file, uint64_t slot) {
  auto vault = open_vault_quietly();
  if (!vault) return {};
  auto id = tarnel_id_of(file.handle());
  if (!id) return std::unexpected(id.error());
  if (!vault_directory_forget_access_slot_label(vault->get(), id->data(), id->size(), slot)) {
    return library_failure();
  }
  return {};
}

// The id is parsed before the file is opened, so a typing mistake costs no password prompt. The
// slot is then looked up, which gives a clear message for an id that is not there.
Status run_rm(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  auto slot = slot_argument(args.arg(1));
  if (!slot) return std::unexpected(slot.error());
  auto file = open_tarnel_file(context, path, Access::Write);
  if (!file) return std::unexpected(file.error());
  if (auto found = find_slot(file->handle(), *slot); !found) return std::unexpected(found.error());
  // No commit() follows, because the removal itself writes the file; run_passwd relies on the same
  // thing.
  if (auto removed = file->remove_key_slot(*slot); !removed) return removed;
  // By now the slot is gone, so the message says first that the removal worked and only then what
  // went wrong with the label.
  if (auto forgot = forget_label(*file, *slot); !forgot) {
    return failed("removed key slot " + std::to_string(*slot) + " of " + path +
                  ", but the vault still holds its label: " + forgot.error().message);
  }
  if (!context.quiet) {
    std::fprintf(context.out,
                 "removed key slot %llu (the content key is unchanged: whoever already knows it "
                 "or keeps an old copy of %s can still read what it held)\n",
                 static_cast<unsigned long long>(*slot), path.c_str());
  }
  return {};
}

// Changes only the vault, never the file. The slot is looked up before the vault is opened, so a
// wrong id is reported without asking for the vault's password.
Status run_rename(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  auto slot = slot_argument(args.arg(1));
  if (!slot) return std::unexpected(slot.error());
  const std::string& label = args.arg(2);
  // The slots and the id are in the file's header: no password of the tarnel is needed.
  auto inspection = required(tarnel_inspect_file(bytes_of(path), path.size()));
  if (!inspection) return std::unexpected(inspection.error());
  auto info = parse_message<proto::FileInspection>(*inspection);
  if (!info) return std::unexpected(info.error());
  // Points into info, which has to stay alive and unchanged until remember_label has used it.
  const proto::KeySlot* found = nullptr;
  for (const proto::KeySlot& s : info->key_slots())
    if (s.id() == *slot) found = &s;
  if (found == nullptr) {
    return failed("no key slot " + args.arg(1) + " in " + path + "; see tarnel slot ls");
  }
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // One label per slot: the new one replaces the old in one commit.
  return remember_label(vault->get(), bytes_view(info->tarnel_id()), *found, label);
}

// What a failed password change left, read back from the file: the rename that replaces it
// is the only step that changes it, and a failure after it (syncing the directory, reopening)
// leaves the new file in place.
std::string passwd_outcome(const std::string& path, uint64_t added, uint64_t replaced) {
  // Both flags stay false when the file cannot be read, which leads to the last answer. With slot
  // 1 replaced by slot 2, a file listing only 1 is unchanged and one listing only 2 is changed;
  // both or neither proves nothing. Each answer ends in ": " because the caller appends the
  // library's message.
  bool has_added = false;
  bool has_replaced = false;
  if (auto inspection = required(tarnel_inspect_file(bytes_of(path), path.size()))) {
    if (auto info = parse_message<proto::FileInspection>(*inspection)) {
      for (const proto::KeySlot& slot : info->key_slots()) {
        has_added |= slot.id() == added;
        has_replaced |= slot.id() == replaced;
      }
    }
  }
  if (has_replaced && !has_added) {
    return "the password of " + path + " is unchanged (the old one still opens it): ";
  }
  if (has_added && !has_replaced) {
    return "changed the password of " + path + " (slot " + std::to_string(added) +
           " replaces slot " + std::to_string(replaced) + "), but: ";
  }
  return "cannot tell whether the password of " + path + " changed (see tarnel slot ls): ";
}

// Settles which slot to replace before it asks for the new password, so a wrong or missing --slot
// is reported first. The new slot is added before the old one is removed, and the removal writes
// both changes. The vault then forgets the old slot's label; the new slot starts without one.
Status run_passwd(Context& context, const Args& args) {
  const std::string& path = args.arg(0);
  std::optional<uint64_t> chosen;
  if (auto text = args.value("slot")) {
    auto slot = slot_argument(*text);
    if (!slot) return std::unexpected(slot.error());
    chosen = *slot;
  }
  if (auto checked = check_new_password_source(context, args); !checked) return checked;
  // The current password is asked even while the session agent holds the key: whoever changes
  // a password shows that they know one.
  auto file = open_tarnel_file(context, path, Access::Write, /*always_ask=*/true);
  if (!file) return std::unexpected(file.error());
  // Listed before the new password is added, or the new slot would count as a second password slot
  // and the choice below would no longer be clear.
  auto slots = slots_of(file->handle());
  if (!slots) return std::unexpected(slots.error());
  std::vector<uint64_t> passwords;
  for (const proto::KeySlot& slot : slots->slots())
    if (slot.kind() == "password") passwords.push_back(slot.id());
  if (chosen) {
    // Refuses an id that does not exist as well as one that belongs to a contact slot, since only
    // password slots were collected.
    if (std::find(passwords.begin(), passwords.end(), *chosen) == passwords.end()) {
      return failed("key slot " + std::to_string(*chosen) + " of " + path +
                    " is no password slot; see tarnel slot ls");
    }
  } else if (passwords.size() == 1) {
    // With slots 1 (password) and 2 (contact) the choice is 1. With passwords in 1 and 3 nothing
    // is guessed and the user has to name one.
    chosen = passwords.front();
  } else {
    return failed(path + " has " + std::to_string(passwords.size()) +
                  " password slots; name the one to replace with --slot ID (see tarnel slot ls)");
  }
  auto password = new_password(context, args, path);
  if (!password) return std::unexpected(password.error());
  const uint64_t added = tarnel_add_password(file->handle(), password->data(), password->size());
  if (added == UINT64_MAX) return library_failure();
  // No commit in between: the removal writes the new slot along with it, in the one rename
  // that replaces the file, so no state of the file lets both passwords in.
  if (auto replaced = file->remove_key_slot(*chosen); !replaced) {
    // The library's message is already held in replaced, so the inspection that passwd_outcome
    // makes cannot overwrite it.
    return failed(passwd_outcome(path, added, *chosen) + replaced.error().message);
  }
  if (auto forgot = forget_label(*file, *chosen); !forgot) {
    return failed("changed the password of " + path + " (slot " + std::to_string(added) +
                  " replaces slot " + std::to_string(*chosen) +
                  "), but the vault still holds the label of slot " + std::to_string(*chosen) +
                  ": " + forgot.error().message);
  }
  if (!context.quiet) {
    std::fprintf(context.out, "changed the password of %s (slot %llu replaces slot %llu)\n",
                 path.c_str(), static_cast<unsigned long long>(added),
                 static_cast<unsigned long long>(*chosen));
  }
  return {};
}

constexpr OptionSpec kLabelOptions[] = {{"label", true}};
// These names must match the strings the handlers look up: "label" in run_add_password, and
// "new-password-fd" in check_new_password_source and new_password.
constexpr OptionSpec kAddPasswordOptions[] = {{"label", true}, {"new-password-fd", true}};
constexpr OptionSpec kPasswdOptions[] = {{"slot", true}, {"new-password-fd", true}};

// The handlers read args.arg(n) without a check of their own, so min_args has to cover the highest
// index used: run_rename reads arg(2) and needs 3. A handler that starts reading another argument
// needs its count and synopsis raised with it.
constexpr Command kSlotCommands[] = {
    {.name = "slot ls",
     .synopsis = "FILE",
     .summary = "list a tarnel's access slots",
     .help =
         "Lists the key slots of FILE from its header, without its password: id, kind (password\n"
         "or contact), algorithm, and the vault's label of the slot when the vault opens without\n"
         "asking (TARNEL_VAULT_PASSWORD).\n",
     .min_args = 1,
     .max_args = 1,
     .run = run_ls,
     .order = 40},
    {.name = "slot add-password",
     .synopsis = "FILE [--label TEXT] [--new-password-fd N]",
     .summary = "let another password open a tarnel",
     .help =
         "Opens FILE with a password it has (not asked while the session agent holds its key),\n"
         "then takes the new one from --new-password-fd N, or asks for it twice on the terminal.\n"
         "With --label the vault keeps the text as the slot's label; its password is asked\n"
         "after the tarnel's (with --password-fd: the tarnel's line first, then the vault's).\n",
     .options = kAddPasswordOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_add_password,
     .order = 41},
    {.name = "slot add-contact",
     .synopsis = "FILE CONTACT [--label TEXT]",
     .summary = "let a contact's key open a tarnel",
     .help =
         "Adds a slot for the public key of CONTACT (see tarnel contact add); its holder can then\n"
         "open FILE, read-only. The vault labels the slot with the contact's name, or TEXT. The\n"
         "vault's password is asked after the tarnel's (with --password-fd: the tarnel's line\n"
         "first, then the vault's).\n",
     .options = kLabelOptions,
     .min_args = 2,
     .max_args = 2,
     .run = run_add_contact,
     .order = 42},
    {.name = "slot rm",
     .synopsis = "FILE ID",
     .summary = "remove an access slot",
     .help =
         "Removes slot ID; the last slot is never removed. The content key stays the same: this\n"
         "does not shut out someone who already learned it or kept an old copy of the file.\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_rm,
     .order = 43},
    {.name = "slot rename",
     .synopsis = "FILE ID LABEL",
     .summary = "set the vault's label of an access slot",
     .help = "The label is the user's own note, kept in the vault, not in FILE.\n",
     .min_args = 3,
     .max_args = 3,
     .run = run_rename,
     .order = 44},
    {.name = "passwd",
     .synopsis = "FILE [--slot ID] [--new-password-fd N]",
     .summary = "change a tarnel's password",
     .help =
         "Opens FILE with its password (asked even while the session agent holds its key), adds\n"
         "a slot for the new one and removes the old password slot (the only one, or ID) in one\n"
         "step: FILE is written afresh beside itself and renamed into place. A run that fails or\n"
         "is cut short leaves FILE as it was, opened by the old password only (run it again); a\n"
         "finished one leaves only the new password. The new password comes from\n"
         "--new-password-fd N, or is asked twice on the terminal. The content key stays the\n"
         "same: an old copy of the file still opens with the old password.\n",
     .options = kPasswdOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_passwd,
     .order = 45},
};
// Built during program start, before main, and the only thing that makes the handlers above
// reachable, as they are local to this file. The table is constexpr, so it is ready by then
// whatever the order of other initializers.
const RegisterCommands registered{kSlotCommands};

}  // namespace
}  // namespace tarnel::tool
