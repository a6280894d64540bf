// Random sequences of mutations, commits and reopens, checked against a plain model of the
// namespace, the variables and the forms: after every call that succeeds the handle must show
// what the model shows, a call that fails must change nothing, and every commit and compaction
// must reopen to the same tree, bytes, variables and forms, in memory and in a file; streaming
// and extraction give the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "form_model.h"
#include "page_api/secure_string.h"
#include "support/fault_store.h"
#include "support/seen_forms.h"
#include "support/seen_variables.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/streaming.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::VariableSensitivity;
using test_support::describe_forms;
using test_support::SeenForms;
using test_support::SeenVariable;
using toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{5,  4,  3,  2,  1,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 33};

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

const OwnerSigningKeyPair& owner_key() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

model::VariableName V(const std::string& text) {
  return model::VariableName::create(text).value();
}

struct ModelEntry {
  TocEntryKind kind;
  uint32_t mode;
  std::vector<uint8_t> content;  // file bytes, or the link's target path
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
using Model = std::map<std::string, ModelEntry>;

std::vector<uint8_t> text_of(const std::string& s) {
  return {s.begin(), s.end()};
}

bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The handle's live entries; contents only when asked (reading every file is the slow part).
Model seen(const TarnelCore& t, bool with_content) {
  Model out;
  for (const auto& [path, e] : t.entries()) {
    if (e.tombstone) continue;
    ModelEntry m{e.kind, e.mode, {}};
    if (with_content && e.kind == TocEntryKind::File) {
      auto data = t.get_file(path);
      if (!data) {
        ADD_FAILURE() << path.text() << " does not read: " << data.error().message();
      } else {
        m.content.assign(data->span().begin(), data->span().end());
        if (e.size != m.content.size()) ADD_FAILURE() << path.text() << ": size disagrees";
      }
    } else if (with_content && e.kind == TocEntryKind::Symlink) {
      auto target = t.get_symlink_target(path);
      if (!target) {
        ADD_FAILURE() << path.text() << " link does not read: " << target.error().message();
      } else {
        m.content = text_of(target->text());
      }
    }
    out.emplace(path.text(), std::move(m));
  }
  return out;
}

Model without_content(Model m) {
  for (auto& [path, e] : m)
    e.content.clear();
  return m;
}

// The variables by name, with their sensitivity and text.
using VariableModel = std::map<std::string, SeenVariable>;

// The handle's forms; a read that fails is a failure of the run.
SeenForms seen_forms(const TarnelCore& t) {
  auto seen = test_support::seen_forms(t);
  if (!seen.error.empty()) ADD_FAILURE() << "forms do not read: " << seen.error;
  return seen;
}

// Whether a call gave the outcome the model expects: empty for a success, else the error's
// text, or its start when the expected text ends in '*'.
bool gave(const Status& r, const std::string& outcome) {
  if (r) return outcome.empty();
  const std::string& text = r.error().message();
  if (outcome.ends_with('*')) return text.starts_with(outcome.substr(0, outcome.size() - 1));
  return text == outcome;
}

// The handle's variables; a read that fails is a failure of the run.
VariableModel seen_variables(const TarnelCore& t) {
  auto seen = test_support::seen_variables(t);
  if (!seen.error.empty()) ADD_FAILURE() << "variables do not read: " << seen.error;
  return std::move(seen.values);
}

std::string describe(const VariableModel& got, const VariableModel& want) {
  std::string out;
  for (const auto& [name, v] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      out += " missing variable " + name + ";";
    } else if (!(it->second == v)) {
      out += " differs variable " + name + " (" + std::to_string(it->second.text.size()) +
             " bytes, want " + std::to_string(v.text.size()) + ");";
    }
  }
  for (const auto& [name, v] : got)
    if (!want.contains(name)) out += " unexpected variable " + name + ";";
  return out;
}

std::string describe(const Model& got, const Model& want) {
  std::string out;
  for (const auto& [path, e] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out += " missing " + path + ";";
    } else if (!(it->second == e)) {
      out += " differs " + path + ";";
    }
  }
  for (const auto& [path, e] : got)
    if (!want.contains(path)) out += " unexpected " + path + ";";
  return out;
}

class ModelDriver {
 public:
  // In memory, or in the file at path when one is given. With faults, every reopen puts the image
  // under a store that fails one write or sync (mostly within the next few dozen), so that
  // mutations and commits meet I/O errors.
  ModelDriver(uint32_t seed, storage::TarnelOptions options, std::string path, bool faults)
      : rng_(seed), options_(options), path_(std::move(path)), faults_(faults) {
    if (path_.empty()) {
      handle_.emplace(Tarnel::create_with_options(kKey, options));
    } else {
      auto t = Tarnel::create_path_with_secret_key_and_options(
          path_, secret_key(), model::TarnelId::new_random().value(), options);
      EXPECT_TRUE(t) << t.error().message();
      if (t) handle_.emplace(std::move(*t));
    }
    if (handle_) handle_->install_owner_signing_key(owner_key().try_clone().value());
  }

  void step(int i) {
    ASSERT_TRUE(handle_);
    Tarnel& t = *handle_;
    const uint32_t op = pick(200);
    std::string what;
    Status r;
    bool must_succeed = false;  // calls whose success the model can promise
    // Calls whose outcome the model knows exactly: empty for a success, else the error text.
    std::optional<std::string> outcome;
    if (op < 30) {
      const std::string path = any_path();
      const bool replace = pick(8) == 0 ? !model_.contains(path) : model_.contains(path);
      const uint32_t mode = pick(2) ? 0600u : 0644u;
      auto data = content();
      what = "add " + path + " (" + std::to_string(data.size()) + " bytes)";
      must_succeed =
          parent_is_directory(path) && replace == model_.contains(path) && !is_directory(path);
      r = t.add_file_with_permissions(P(path), data, mode, replace);
      if (r) model_[path] = {TocEntryKind::File, mode, std::move(data)};
    } else if (op < 40) {
      const std::string path = any_path();
      what = "delete " + path;
      must_succeed = model_.contains(path) && !is_directory(path);
      r = t.delete_entry(P(path));
      if (r) model_.erase(path);
    } else if (op < 52) {
      const std::string from = existing_or_any(), to = any_path();
      what = "rename " + from + " -> " + to;
      r = t.rename(P(from), P(to));
      if (r) rename_in_model(from, to);
    } else if (op < 62) {
      const std::string path = any_path();
      const bool parents = pick(2);
      what = "mkdir " + path;
      r = t.create_dir(P(path), parents);
      if (r) mkdir_in_model(path, parents);
    } else if (op < 70) {
      const std::string path = existing_or_any();
      const bool recursive = pick(2);
      what = (recursive ? "rmdir -r " : "rmdir ") + path;
      r = recursive ? t.remove_dir_recursive(P(path)) : t.remove_dir(P(path));
      if (r)
        std::erase_if(model_,
                      [&](const auto& kv) { return kv.first == path || below(kv.first, path); });
    } else if (op < 78) {
      const std::string link = any_path(), target = existing_or_any();
      const bool replace = model_.contains(link);
      what = "symlink " + link + " -> " + target;
      r = t.add_symlink(P(link), P(target), replace);
      if (r) model_[link] = {TocEntryKind::Symlink, toc::kDefaultSymlinkMode, text_of(target)};
    } else if (op < 84) {
      const std::string path = existing_or_any();
      const uint32_t mode = pick(2) ? 0700u : 0755u;
      what = "chmod " + path;
      r = t.set_permissions(P(path), mode);
      if (r) model_[path].mode = mode;
    } else if (op < 91) {
      what = "commit";
      ASSERT_NO_FATAL_FAILURE(commit_and_check(i));
      return;
    } else if (op < 93) {
      // Compaction takes uncommitted changes along and replaces the container.
      what = "compact";
      r = t.compact();
      if (!r && store_ && store_->failed()) return;  // the container is untouched
      ASSERT_TRUE(r) << "step " << i << ": compaction failed: " << r.error().message();
      // The fresh container has a parent directory for every record.
      for (const auto& dir : forms_.record_parents(kind_at()))
        model_.try_emplace(dir,
                           ModelEntry{TocEntryKind::Directory, toc::kDefaultDirectoryMode, {}});
      committed_ = model_;
      committed_variables_ = variables_;
      committed_forms_ = forms_.state();
      check_all("after compaction at step " + std::to_string(i));
      reopen(i);
      return;
    } else if (op < 100) {
      // A read in the middle of a change, whole or a range that may run past the end:
      // pending and staged content must read as the model.
      if (model_.empty()) return;
      auto it = model_.begin();
      std::advance(it, pick(static_cast<uint32_t>(model_.size())));
      if (it->second.kind != TocEntryKind::File) return;
      const auto& want = it->second.content;
      const bool whole = pick(2);
      const size_t offset = whole ? 0 : pick(static_cast<uint32_t>(want.size()) + 2);
      const size_t length = whole ? want.size() : pick(3 * 1024 * 1024);
      auto data =
          whole ? t.get_file(P(it->first)) : t.read_file_range(P(it->first), offset, length);
      ASSERT_TRUE(data) << "step " << i << ": " << it->first << " " << data.error().message();
      const size_t from = std::min(offset, want.size());
      const size_t to = std::min(want.size(), from + length);
      ASSERT_TRUE(std::equal(data->span().begin(), data->span().end(),
                             want.begin() + static_cast<ptrdiff_t>(from),
                             want.begin() + static_cast<ptrdiff_t>(to)))
          << "step " << i << ": " << it->first << " reads other bytes at " << offset << "+"
          << length;
      return;
    } else if (op < 125) {
      r = variable_step(what, outcome);
    } else {
      std::vector<std::string> dirs;
      for (const auto& [p, e] : model_)
        if (e.kind == TocEntryKind::Directory) dirs.push_back(p);
      auto call = forms_.step(t, kind_at(), dirs);
      what = std::move(call.what);
      r = std::move(call.status);
      outcome = std::move(call.outcome);
      for (const auto& dir : call.made_directories)
        model_.try_emplace(dir,
                           ModelEntry{TocEntryKind::Directory, toc::kDefaultDirectoryMode, {}});
    }
    if (r) ++succeeded_;
    if (!r && store_ && store_->failed()) must_succeed = false;
    ASSERT_TRUE(r || !must_succeed)
        << "step " << i << " (" << what << ") refused: " << r.error().message();
    if (outcome) {
      ASSERT_TRUE(gave(r, *outcome))
          << "step " << i << " (" << what << "): gave \""
          << (r ? std::string() : r.error().message()) << "\", want \"" << *outcome << "\"";
    }
    // Variables and forms after every call, secrets included.
    const VariableModel variables = seen_variables(t);
    ASSERT_TRUE(variables == variables_)
        << "step " << i << " (" << what << "):" << describe(variables, variables_);
    const SeenForms forms = seen_forms(t);
    ASSERT_TRUE(forms == forms_.state())
        << "step " << i << " (" << what << "):" << describe_forms(forms, forms_.state());
    // Metadata after every call: a refusal must leave the namespace as it was.
    const Model got = without_content(seen(t, false));
    ASSERT_EQ(got, without_content(model_))
        << "step " << i << " (" << what << (r ? ", ok" : ", refused: " + r.error().message())
        << "):" << describe(got, without_content(model_));
  }

  // A commit, retried after a fault that rolled it back; a fault at or past the header ends
  // in a reopen of whatever the store holds.
  void commit_and_check(int i) {
    Tarnel& t = *handle_;
    Status r = t.commit();
    if (!r) {
      ASSERT_TRUE(store_ && store_->failed())
          << "step " << i << ": commit failed: " << r.error().message();
      if (t.failed_write()) {
        // The header may or may not have been written: the store holds one of the two.
        ASSERT_NO_FATAL_FAILURE(recover(i));
        return;
      }
      // Rolled back: everything is still staged, and the next try goes through.
      check_all("after a failed commit at step " + std::to_string(i));
      r = t.commit();
      ASSERT_TRUE(r) << "step " << i << ": retried commit failed: " << r.error().message();
    }
    committed_ = model_;
    committed_variables_ = variables_;
    committed_forms_ = forms_.state();
    check_all("after commit at step " + std::to_string(i));
    if (faults_ || pick(3) == 0) {
      reopen(i);
    } else {
      ASSERT_NO_FATAL_FAILURE(check_trees_read_afresh(i));
    }
  }

  // What another handle reads of the variable and form trees just written: a tree page kept or
  // replaced wrongly shows at once, while the handle that wrote it still holds the right maps.
  void check_trees_read_afresh(int i) {
    auto bytes = handle_->try_to_bytes();
    ASSERT_TRUE(bytes);
    auto fresh = Tarnel::open_bytes_with_key_options(std::move(*bytes), kKey, options_);
    ASSERT_TRUE(fresh) << "step " << i << ": " << fresh.error().message();
    const VariableModel variables = seen_variables(*fresh);
    ASSERT_TRUE(variables == variables_)
        << "step " << i << ", read afresh:" << describe(variables, variables_);
    const SeenForms forms = seen_forms(*fresh);
    ASSERT_TRUE(forms == forms_.state())
        << "step " << i << ", read afresh:" << describe_forms(forms, forms_.state());
  }

  // Streaming every file's content, in path or in storage order, gives the model's bytes.
  void check_stream(bool storage_order) {
    std::map<std::string, std::vector<uint8_t>> got;
    std::vector<uint8_t> buffer(64 * 1024);
    auto r = handle_->stream_content(storage_order, [&](ContentStreamView& view) -> Status {
      auto& bytes = got[view.path.text()];
      if (bytes.size() < view.offset + view.length) bytes.resize(view.offset + view.length);
      uint64_t at = view.offset;
      for (uint64_t left = view.length; left > 0;) {
        auto n = view.reader.read(std::span(buffer).first(std::min<uint64_t>(left, buffer.size())));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(model::Error::truncated());
        std::copy_n(buffer.begin(), *n, bytes.begin() + static_cast<ptrdiff_t>(at));
        at += *n;
        left -= *n;
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& [path, e] : model_) {
      if (e.kind != TocEntryKind::File) continue;
      auto it = got.find(path);
      if (e.content.empty() && it == got.end()) continue;
      ASSERT_NE(it, got.end()) << path << " is not streamed";
      EXPECT_EQ(it->second, e.content) << path << (storage_order ? " in storage order" : "");
      got.erase(it);
    }
    for (const auto& [path, bytes] : got)
      ADD_FAILURE() << "streamed " << path << " is no file";
  }

  void finish(const std::string& scratch) {
    ASSERT_TRUE(handle_);
    ASSERT_NO_FATAL_FAILURE(check_stream(false));  // pending content included
    ASSERT_NO_FATAL_FAILURE(commit_and_check(-1));
    faults_ = false;
    reopen(-1);
    ASSERT_NO_FATAL_FAILURE(check_stream(true));
    ASSERT_NO_FATAL_FAILURE(check_stream(false));
    // Extraction writes what the model holds.
    ExtractOptions options{1u << 30, 1u << 30, 100000, true, true, false};
    ASSERT_TRUE(handle_->extract_to_directory(scratch, options));
    for (const auto& [path, e] : model_) {
      const std::filesystem::path host = scratch + path;
      const auto status = std::filesystem::symlink_status(host);
      if (e.kind == TocEntryKind::Directory) {
        EXPECT_TRUE(std::filesystem::is_directory(status)) << path;
      } else if (e.kind == TocEntryKind::Symlink) {
        EXPECT_TRUE(std::filesystem::is_symlink(status)) << path;
      } else {
        std::ifstream in(host, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes, e.content) << path;
      }
    }
    EXPECT_GT(succeeded_, 60) << "too few calls succeeded to exercise anything";
  }

 private:
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // Few names, so that calls meet each other's paths; most paths lie in a directory that
  // exists, so that most calls get past the parent check.
  std::string any_path() {
    static const char* names[] = {"a", "b", "c", "d", "e", "f"};
    std::string path;
    if (pick(10) < 7) {
      std::vector<const std::string*> dirs;
      for (const auto& [p, e] : model_)
        if (e.kind == TocEntryKind::Directory) dirs.push_back(&p);
      const uint32_t choice = pick(static_cast<uint32_t>(dirs.size()) + 1);
      if (choice < dirs.size()) path = *dirs[choice];
      return path + "/" + names[pick(6)];
    }
    const uint32_t depth = 1 + pick(3);
    for (uint32_t i = 0; i < depth; ++i)
      path += std::string("/") + names[pick(depth == 1 ? 6 : 3)];
    return path;
  }
  // What the namespace holds at a path, for the forms' parent checks.
  test_model::FormModel::KindAt kind_at() const {
    return [this](const std::string& path) -> std::optional<TocEntryKind> {
      auto it = model_.find(path);
      if (it == model_.end()) return std::nullopt;
      return it->second.kind;
    };
  }
  bool is_directory(const std::string& path) const {
    auto it = model_.find(path);
    return it != model_.end() && it->second.kind == TocEntryKind::Directory;
  }
  bool parent_is_directory(const std::string& path) const {
    const size_t slash = path.rfind('/');
    return slash == 0 || is_directory(path.substr(0, slash));
  }
  std::string existing_or_any() {
    if (model_.empty() || pick(5) == 0) return any_path();
    auto it = model_.begin();
    std::advance(it, pick(static_cast<uint32_t>(model_.size())));
    return it->first;
  }

  std::vector<uint8_t> content() {
    const uint32_t kind = pick(40);
    size_t n = kind == 0  ? 1024 * 1024 + 1 + pick(1200 * 1024)  // framed at once
               : kind < 7 ? 64 * 1024 + pick(200 * 1024)
                          : pick(4000);
    std::vector<uint8_t> v(n);
    const bool noisy = pick(2);
    const uint8_t base = static_cast<uint8_t>(rng_());
    // Most large files are one repeated byte: their page is smaller than the contents leaf,
    // as a dropped page must be for what the same commit places after it to meet it.
    if (kind == 0 && pick(4) != 0) {
      std::fill(v.begin(), v.end(), base);
      return v;
    }
    for (size_t i = 0; i < n; ++i)
      v[i] = noisy ? static_cast<uint8_t>(rng_()) : static_cast<uint8_t>(base + (i / 64) % 7);
    return v;
  }

  // --- variables ---
  // Few names, so that sets, deletes and moves meet each other's, in groups that sort apart.
  std::string any_variable() {
    static const char* names[] = {"/app/a",  "/app/b",      "/app/c_1", "/app/d",
                                  "/keys/a", "/keys/b",     "/keys/c",  "/x",
                                  "/y/z/w",  "/deep/er/n_", "/Z9",      "/_"};
    return names[pick(12)];
  }
  // Mostly a name that holds a variable of this sensitivity or none, so that most sets get
  // through; now and then any name, so that sets over the other sensitivity are tried too.
  std::string variable_for(bool secret) {
    for (int tries = 0; tries < 8 && pick(6) != 0; ++tries) {
      std::string name = any_variable();
      auto it = variables_.find(name);
      if (it == variables_.end() ||
          (it->second.sensitivity == VariableSensitivity::Secret) == secret)
        return name;
    }
    return any_variable();
  }
  std::string existing_variable_or_any() {
    if (variables_.empty() || pick(5) == 0) return any_variable();
    auto it = variables_.begin();
    std::advance(it, pick(static_cast<uint32_t>(variables_.size())));
    return it->first;
  }

  // A value and what storing it gives: empty when it may be stored, else the refusal.
  struct VariableText {
    std::string text;
    std::string refusal;
  };
  // Mostly short values, some large enough that a few of them fill a leaf, and a few that are
  // refused: too large for a leaf, too large at all, or holding a control character. Sizes
  // stay clear of the leaf's limit (about 126,960 bytes with the name), so the model needs
  // only the rule, not the exact figure.
  VariableText variable_text() {
    static const char* pieces[] = {
        "a", "Z", "0", " ", "\t", "\n", "\r", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "_"};
    static const std::string forbidden[] = {
        std::string(1, '\0'), "\x07", "\x0b", "\x1b", "\x7f", "\xc2\x85"};
    const uint32_t kind = pick(60);
    const size_t n = kind < 30   ? pick(80)
                     : kind < 46 ? 200 + pick(6000)
                     : kind < 58 ? 20000 + pick(60000)
                     : kind < 59 ? 127000 + pick(900000)
                                 : 1048577 + pick(100);
    const bool control = pick(40) == 0;
    const size_t control_at = control ? pick(static_cast<uint32_t>(n) + 1) : 0;
    VariableText out;
    out.text.reserve(n + 4);
    for (size_t piece = 0; out.text.size() < n || (control && piece <= control_at); ++piece) {
      if (control && piece == control_at) out.text += forbidden[pick(6)];
      if (out.text.size() < n) out.text += pieces[pick(11)];
    }
    if (out.text.size() > 1048576) {
      out.refusal = "security limit exceeded: variable value exceeds 1048576 bytes";
    } else if (control) {
      out.refusal = "invalid input: variable value contains unsupported control characters";
    } else if (out.text.size() >= 127000) {
      out.refusal = "security limit exceeded: variable entry exceeds maximum page size";
    }
    return out;
  }

  // One variable call: sets of either sensitivity over what the name holds, deletes, moves
  // (swaps and rotations among them) and the raw insert. The model knows every outcome.
  Status variable_step(std::string& what, std::optional<std::string>& outcome) {
    Tarnel& t = *handle_;
    const uint32_t op = pick(20);
    if (op >= 12 && op < 14) {
      const std::string name = existing_variable_or_any();
      what = "delete variable " + name;
      outcome = "";
      Status r = t.delete_variable(V(name));
      if (r) variables_.erase(name);
      return r;
    }
    if (op < 14 || op == 19) {
      const bool raw = op == 19;
      const bool secret = raw ? pick(2) == 0 : op >= 6;
      const std::string name = raw ? any_variable() : variable_for(secret);
      VariableText value = variable_text();
      what = std::string(raw      ? "raw insert "
                         : secret ? "set secret "
                                  : "set ") +
             name + " (" + std::to_string(value.text.size()) + " bytes)";
      outcome = value.refusal;
      auto held = variables_.find(name);
      if (!raw && outcome->empty() && held != variables_.end() &&
          (held->second.sensitivity == VariableSensitivity::Secret) != secret) {
        outcome = secret ? "invalid operation: variable is not secret; delete and recreate to "
                           "change sensitivity"
                         : "invalid operation: variable is secret; delete and recreate to "
                           "change sensitivity";
      }
      Status r;
      if (secret) {
        auto text = page_api::SecureString::try_from_slice(value.text);
        if (!text) {
          ADD_FAILURE() << "no secure copy of " << value.text.size() << " bytes";
          return std::unexpected(model::Error(text.error()));
        }
        r = raw ? t.set_variable_value(
                      V(name),
                      toc::VariableValue::secret(
                          std::make_shared<const page_api::SecureString>(std::move(*text))))
                : t.set_secret_variable(V(name), *text);
      } else {
        r = raw ? t.set_variable_value(V(name), toc::VariableValue::normal(value.text))
                : t.set_variable(V(name), value.text);
      }
      if (r) {
        variables_[name] = {secret ? VariableSensitivity::Secret : VariableSensitivity::Normal,
                            std::move(value.text)};
      }
      return r;
    }
    const auto moves = variable_moves();
    what = "move variables";
    for (const auto& [from, to] : moves)
      what += " " + from + "->" + to;
    outcome = move_refusal(moves);
    std::vector<Variables::Move> pairs;
    for (const auto& [from, to] : moves)
      pairs.emplace_back(V(from), V(to));
    Status r = t.move_variables(pairs);
    if (r) {
      std::vector<std::pair<std::string, SeenVariable>> moving;
      for (const auto& [from, to] : moves) {
        if (from == to) continue;
        moving.emplace_back(to, std::move(variables_.at(from)));
        variables_.erase(from);
      }
      for (auto& [to, value] : moving)
        variables_[to] = std::move(value);
    }
    return r;
  }

  // A swap, a rotation of three, or one to three pairs of any names.
  std::vector<std::pair<std::string, std::string>> variable_moves() {
    std::vector<std::string> held;
    for (const auto& [name, v] : variables_)
      held.push_back(name);
    std::shuffle(held.begin(), held.end(), rng_);
    const uint32_t shape = pick(6);
    if (shape == 0 && held.size() >= 2) return {{held[0], held[1]}, {held[1], held[0]}};
    if (shape == 1 && held.size() >= 3)
      return {{held[0], held[1]}, {held[1], held[2]}, {held[2], held[0]}};
    // Mostly distinct sources that are there; now and then any name, repeated or absent.
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t k = 1 + pick(3); k > 0; --k) {
      const bool held_source = out.size() < held.size() && pick(4) != 0;
      out.emplace_back(held_source ? held[out.size()] : existing_variable_or_any(), any_variable());
    }
    return out;
  }

  // The refusal of a batch of moves, or empty: sources once each, every source present, every
  // target once, and no target held by a variable that stays.
  std::string move_refusal(const std::vector<std::pair<std::string, std::string>>& moves) const {
    std::set<std::string> sources, targets;
    for (const auto& [from, to] : moves)
      sources.insert(from);
    if (sources.size() < moves.size())
      return "invalid input: a variable cannot be moved more than once";
    for (const auto& [from, to] : moves) {
      if (!variables_.contains(from)) return "tarnel entry not found: variable " + from;
      if (!targets.insert(to).second) return "tarnel entry already exists: " + to;
      if (from != to && variables_.contains(to) && !sources.contains(to))
        return "tarnel entry already exists: " + to;
    }
    return "";
  }

  void rename_in_model(const std::string& from, const std::string& to) {
    if (from == to) return;
    Model moved;
    for (auto it = model_.begin(); it != model_.end();) {
      if (it->first == from || below(it->first, from)) {
        moved.emplace(to + it->first.substr(from.size()), std::move(it->second));
        it = model_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, e] : moved)
      model_[path] = std::move(e);
  }

  void mkdir_in_model(const std::string& path, bool parents) {
    if (parents) {
      for (size_t slash = path.find('/', 1); slash != std::string::npos;
           slash = path.find('/', slash + 1))
        model_.try_emplace(path.substr(0, slash),
                           ModelEntry{TocEntryKind::Directory, toc::kDefaultDirectoryMode, {}});
    }
    model_[path] = {TocEntryKind::Directory, toc::kDefaultDirectoryMode, {}};
  }

  void check_all(const std::string& when) {
    const Model got = seen(*handle_, true);
    ASSERT_EQ(got, model_) << when << ":" << describe(got, model_);
    const VariableModel variables = seen_variables(*handle_);
    ASSERT_TRUE(variables == variables_) << when << ":" << describe(variables, variables_);
    const SeenForms forms = seen_forms(*handle_);
    ASSERT_TRUE(forms == forms_.state()) << when << ":" << describe_forms(forms, forms_.state());
    check_free_space(when);
    check_listings(when);
  }

  // Each directory's listing, of its children and of all below it, holds what the model holds
  // there, in path order: listings walk the committed table and the changes over it together.
  void check_listings(const std::string& when) {
    std::vector<std::string> dirs{"/"};
    for (const auto& [path, e] : model_)
      if (e.kind == TocEntryKind::Directory) dirs.push_back(path);
    for (const std::string& dir : dirs) {
      for (const bool recursive : {false, true}) {
        model::ListOptions options(dir == "/" ? TarnelPath::root() : P(dir));
        options.recursive = recursive;
        auto listing = handle_->list(options);
        ASSERT_TRUE(listing) << when << ": list " << dir;
        const auto listed = listing->collect();
        std::vector<std::string> got;
        for (const toc::TarnelEntry& e : listed)
          got.emplace_back(e.path.text());
        std::vector<std::string> want;
        for (const auto& [path, e] : model_) {
          const bool inside = dir == "/" ? path.size() > 1 : below(path, dir);
          const size_t from = dir == "/" ? 1 : dir.size() + 1;
          if (inside && (recursive || path.find('/', from) == std::string::npos))
            want.push_back(path);
        }
        ASSERT_EQ(got, want) << when << ": list " << dir << (recursive ? " recursively" : "");
      }
    }
  }

  // No free slot holds a page that the handle's commit or its entries name: the next page
  // placed there would overwrite it.
  void check_free_space(const std::string& when) {
    const Tarnel& t = *handle_;
    const storage::FreeSpace& free = t.space_state().free_space();
    const auto slots = free.slots();
    auto overlapping = [&](uint64_t offset, uint64_t length) -> const storage::FreeSlot* {
      auto next = std::lower_bound(
          slots.begin(), slots.end(), offset,
          [](const storage::FreeSlot& s, uint64_t o) { return s.start + s.length <= o; });
      return next != slots.end() && next->start < offset + length ? &*next : nullptr;
    };
    auto expect_not_free = [&](uint64_t offset, uint64_t length, const std::string& what) {
      if (offset == 0) return;
      if (const auto* s = overlapping(offset, length)) {
        ADD_FAILURE() << when << ": " << what << " at " << offset << " lies in the free slot "
                      << s->start << "+" << s->length;
      }
    };
    // Contents, free-index and tree pages are checked at their first byte, entry records whole.
    std::function<void(const toc::TocTreeNode&)> walk = [&](const toc::TocTreeNode& node) {
      expect_not_free(toc_node_offset(node), 1, "a contents page");
      if (const auto* inner = std::get_if<toc::TocInternal>(&node.value)) {
        for (const auto& child : inner->children)
          walk(child);
      }
    };
    if (t.namespace_state().toc_tree) walk(*t.namespace_state().toc_tree);
    std::function<void(const VariableNodeRef&)> walk_variables = [&](const VariableNodeRef& node) {
      expect_not_free(node.offset, 1, "a variable page");
      for (const auto& child : node.children)
        walk_variables(child);
    };
    if (t.variables().tree()) walk_variables(*t.variables().tree());
    if (const auto& forms = t.forms().tree()) {
      std::vector<const toc::FormLeaf*> leaves;
      std::vector<uint64_t> internal;
      forms->collect_leaves(leaves);
      forms->collect_internal_offsets(internal);
      for (const auto* leaf : leaves)
        expect_not_free(leaf->page_offset, 1, "a form leaf");
      for (uint64_t offset : internal)
        expect_not_free(offset, 1, "a form node");
    }
    const CommitState& state = t.commit_state();
    expect_not_free(state.free_index_root, 1, "the free index");
    expect_not_free(state.commit_root_offset, 1, "the commit root");
    for (const auto& [path, e] : t.entries()) {
      if (e.tombstone) continue;
      for (const auto& slot : entry_record_slots(e))
        expect_not_free(slot.start, slot.length, path.text() + "'s record");
    }
  }

  void reopen(int i) {
    Result<Tarnel> back = std::unexpected(model::Error::corrupt_record());
    if (path_.empty()) {
      auto bytes = handle_->try_to_bytes();
      ASSERT_TRUE(bytes);
      back = open_image(std::move(*bytes));
    } else {
      handle_.reset();  // gives up the lock
      back = Tarnel::open_path_with_secret_key_options_for_write(path_, secret_key(), options_);
    }
    ASSERT_TRUE(back) << "step " << i << ": reopen failed: " << back.error().message();
    handle_.emplace(std::move(*back));
    handle_->install_owner_signing_key(owner_key().try_clone().value());
    check_all("after reopen at step " + std::to_string(i));
  }

  Result<Tarnel> open_image(std::vector<uint8_t> bytes) {
    if (!faults_) return Tarnel::open_bytes_with_key_options(std::move(bytes), kKey, options_);
    const auto op = pick(3) == 0 ? test_support::FaultOp::Sync : test_support::FaultOp::Write;
    store_ = test_support::FailingStore::over_bytes(std::move(bytes), op, 1 + pick(60));
    return Tarnel::open_storage_with_secret_key(StorageBackend(store_), secret_key(), options_);
  }

  // After a write failed at or past the header: the store must open as the last commit or
  // as the one that failed, and the run goes on from whichever it is.
  void recover(int i) {
    auto bytes = handle_->try_to_bytes();
    ASSERT_TRUE(bytes);
    handle_.reset();
    auto back = open_image(std::move(*bytes));
    ASSERT_TRUE(back) << "step " << i
                      << ": no commit opens after the failure: " << back.error().message();
    handle_.emplace(std::move(*back));
    handle_->install_owner_signing_key(owner_key().try_clone().value());
    const Model got = seen(*handle_, true);
    const VariableModel variables = seen_variables(*handle_);
    const SeenForms forms = seen_forms(*handle_);
    ASSERT_TRUE(
        (got == model_ && variables == variables_ && forms == forms_.state()) ||
        (got == committed_ && variables == committed_variables_ && forms == committed_forms_))
        << "step " << i
        << ": after a failed commit the store shows neither commit:" << describe(got, model_)
        << describe(variables, variables_) << describe_forms(forms, forms_.state());
    model_ = committed_ = got;
    variables_ = committed_variables_ = variables;
    forms_.reset(forms);
    committed_forms_ = forms;
  }

  std::mt19937_64 rng_;
  storage::TarnelOptions options_;
  std::string path_;
  bool faults_;
  std::shared_ptr<test_support::FailingStore> store_;  // under the handle, with faults
  Model committed_;                                    // what the last commit made durable
  std::optional<Tarnel> handle_;
  Model model_;
  VariableModel variables_;
  VariableModel committed_variables_;
  test_model::FormModel forms_{rng_};
  SeenForms committed_forms_;
  int succeeded_ = 0;
};

struct Profile {
  const char* name;
  storage::WorkloadProfile workload;
  storage::WorkerPolicy::Kind workers;
  uint64_t threads;
  bool file_backed;
  bool faults;
};

// A fresh directory, removed with everything in it at the end of the test.
struct ScratchDir {
  explicit ScratchDir(std::filesystem::path p) : path(std::move(p)) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const char* name) const { return path / name; }
  std::string string() const { return path.string(); }
  std::filesystem::path path;
};

// Three seeds a profile; TARNEL_MODEL_SEEDS=n runs n for a longer soak.
uint32_t model_seeds() {
  const char* text = std::getenv("TARNEL_MODEL_SEEDS");
  const long n = text ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 ? static_cast<uint32_t>(std::min(n, 100000L)) : 3u;
}

class ModelRun : public ::testing::TestWithParam<std::tuple<Profile, uint32_t>> {};

TEST_P(ModelRun, MatchesTheModel) {
  const auto& [profile, seed] = GetParam();
  storage::TarnelOptions options;
  options.workload = profile.workload;
  options.worker_policy = profile.workers;
  options.worker_threads = profile.threads;
  const ScratchDir scratch(
      std::filesystem::temp_directory_path() /
      ("tarnel-model-" + std::to_string(::getpid()) + "-" + profile.name + std::to_string(seed)));
  ModelDriver run(seed, options, profile.file_backed ? (scratch / "t.tnlx").string() : "",
                  profile.faults);
  for (int i = 0; i < 400; ++i) {
    ASSERT_NO_FATAL_FAILURE(run.step(i));
  }
  run.finish(scratch.string() + "/out");
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ModelRun,
    ::testing::Combine(
        ::testing::Values(Profile{"interactive", storage::WorkloadProfile::Interactive,
                                  storage::WorkerPolicy::Kind::Single, 0, false, false},
                          Profile{"bulk", storage::WorkloadProfile::BulkImport,
                                  storage::WorkerPolicy::Kind::Threads, 3, false, false},
                          Profile{"bulk_file", storage::WorkloadProfile::BulkImport,
                                  storage::WorkerPolicy::Kind::Auto, 0, true, false},
                          Profile{"faults", storage::WorkloadProfile::BulkImport,
                                  storage::WorkerPolicy::Kind::Threads, 2, false, true}),
        ::testing::Range(1u, 1u + model_seeds())),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).name) + "_" +
             std::to_string(std::get<1>(test.param));
    });

}  // namespace
}  // namespace tarnel::engine
