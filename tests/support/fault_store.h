#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarnel_api/storage/storage.h"

namespace tarnel::test_support {

// The operations a FailingStore can be told to fail.
enum class FaultOp : uint8_t { Write, Sync, Read };

// A store over another that fails the n-th call (1-based) of one kind of operation with an
// I/O error, and passes every other call through. Writes count write_at and append together.
// n = 0 never fails, which makes a first run count the calls for a later sweep.
class FailingStore final : public storage::Storage {
 public:
  FailingStore(std::shared_ptr<storage::Storage> inner, FaultOp op, uint64_t n)
      : inner_(std::move(inner)), op_(op), n_(n) {}
  // Over a memory store holding the bytes.
  static std::shared_ptr<FailingStore> over_bytes(std::vector<uint8_t> bytes, FaultOp op,
                                                  uint64_t n);

  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  Result<uint64_t> len() override { return inner_->len(); }
  Status sync() override;

  // Calls of each kind so far, failed ones included.
  uint64_t writes() const noexcept { return writes_; }
  uint64_t syncs() const noexcept { return syncs_; }
  uint64_t reads() const noexcept { return reads_; }
  bool failed() const noexcept { return failed_; }
  storage::Storage& inner() noexcept { return *inner_; }

  // The text of the injected failure.
  static constexpr const char* kFailureText = "injected fault: Input/output error (os error 5)";

 private:
  bool should_fail(FaultOp op, uint64_t& counter);

  std::shared_ptr<storage::Storage> inner_;
  FaultOp op_;
  uint64_t n_;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
  uint64_t reads_ = 0;
  bool failed_ = false;
};

// A memory store that simulates a crash at the n-th write (1-based; write_at and append count
// together): that write keeps only its first bytes, cut at a fixed multiple of 512 (fewer when
// the write is shorter, rounded down), and every later write and sync is lost while reporting
// success, as if the process had died. Reads see what reached the "disk". n = 0 never crashes.
class CrashingStore final : public storage::Storage {
 public:
  static constexpr uint64_t kSectorSize = 512;

  explicit CrashingStore(std::vector<uint8_t> bytes, uint64_t n, uint64_t cut_bytes = 512)
      : disk_(std::move(bytes)), n_(n), cut_(cut_bytes / kSectorSize * kSectorSize) {
    logical_len_ = disk_.bytes().size();
  }

  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return disk_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return disk_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  // The length the writer believes in: lost appends still move it.
  Result<uint64_t> len() override { return logical_len_; }
  Status sync() override { return {}; }

  bool crashed() const noexcept { return crashed_; }
  uint64_t writes() const noexcept { return writes_; }
  // What survived the crash: the image a reopen would find.
  const std::vector<uint8_t>& disk() const noexcept { return disk_.bytes(); }

 private:
  // Applies a write at offset to the disk image, growing it as a file would.
  void land(uint64_t offset, std::span<const uint8_t> bytes);
  // Counts a write; returns how many of its bytes reach the disk.
  uint64_t admitted(uint64_t len);

  storage::MemoryStore disk_;
  uint64_t n_;
  uint64_t cut_;
  uint64_t writes_ = 0;
  uint64_t logical_len_ = 0;
  bool crashed_ = false;
};

}  // namespace tarnel::test_support
