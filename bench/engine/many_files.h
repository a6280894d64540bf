/*
 * Builds namespaces of a chosen size on disk and opens them again. ManyFiles::path makes a tarnel
 * the first time a count is asked for and returns the remembered path after that, so one process
 * builds each size once. open_many can open the result because both use kManyFilesKey, and
 * many_files_file names a file from its index alike for building and for lookup. A failure while
 * building ends the process through or_die.
 */
#pragma once

// What the benchmarks of large namespaces share: files of 1,000 to 1,000,000 small files made
// once in a temporary directory (removed at exit), opened by their content key, and the heap
// an open handle holds.

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::bench {

inline constexpr std::array<uint8_t, 32> kManyFilesKey{0x6b, 0x65, 0x79};

template <typename T>
T or_die(model::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}
inline void or_die(model::Status r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
}

// The directory is i / 500, so file 1234 is /dir-002/file-001234.txt. The widths are minimums:
// file 999999 lands in /dir-1999. path() repeats this division and format for its directories, so
// the two must change together.
inline model::TarnelPath many_files_file(int64_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "/dir-%03lld/file-%06lld.txt", static_cast<long long>(i / 500),
                static_cast<long long>(i));
  return model::TarnelPath::from_api(name, false).value();
}

class ManyFiles {
 public:
  ManyFiles(const ManyFiles&) = delete;
  ManyFiles& operator=(const ManyFiles&) = delete;
  // Copying is deleted because a copy's destructor would remove the directory under the other
  // object.
  ~ManyFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static ManyFiles& get() {
    static ManyFiles f;
    return f;
  }

  // files small files of 100 bytes, 500 to a directory, imported in bulk and committed once.
  const std::string& path(int64_t files) {
    auto it = made_.find(files);
    if (it != made_.end()) return it->second;
    const std::string p = (dir_ / ("files" + std::to_string(files) + ".tarnel")).string();
    engine::Tarnel t = or_die(engine::Tarnel::create_path_with_secret_key_and_options(
                                  p, page_api::SecureVec::try_from_slice(kManyFilesKey).value(),
                                  engine::TarnelId::new_random().value(), {}),
                              "create");
    t.install_owner_signing_key(engine::OwnerSigningKeyPair::generate().value());
    t.set_workload_profile(storage::WorkloadProfile::BulkImport);
    const uint8_t data[100] = {};
    for (int64_t i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/dir-%03lld", static_cast<long long>(i / 500));
      // Indexes 0, 500, 1000 and so on start a new directory, made just before its first file.
      if (i % 500 == 0) {
        or_die(t.create_dir(model::TarnelPath::from_api(name, false).value(), false), "mkdir");
      }
      or_die(t.add_file_with_permissions(many_files_file(i), data, 0644, false), "add");
    }
    or_die(t.commit(), "commit");
    // Recorded only once the commit has succeeded. A map keeps references to its elements valid as
    // others are added, so the returned path survives later calls.
    return made_.emplace(files, p).first->second;
  }

 private:
  ManyFiles() { std::filesystem::create_directories(dir_); }

  // The process id keeps runs going on at the same time from sharing, and removing, one directory.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("tarnel-bench-many-" + std::to_string(getpid()));
  std::map<int64_t, std::string> made_;
};

inline model::Result<engine::Tarnel> open_many(const std::string& p, bool for_write) {
  auto key = page_api::SecureVec::try_from_slice(kManyFilesKey).value();
  return for_write
             ? engine::Tarnel::open_path_with_secret_key_options_for_write(p, std::move(key), {})
             : engine::Tarnel::open_path_with_secret_key_options(p, std::move(key), {});
}

// Heap bytes in use, as the allocator counts them.
inline double heap_in_use() {
  return static_cast<double>(mallinfo2().uordblks);
}

}  // namespace tarnel::bench
