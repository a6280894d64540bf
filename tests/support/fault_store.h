#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarnel_api/storage/storage.h"

namespace tarnel::test_support {

// The operations a FailingStore can be told to fail. ShortWrite is a write that lands only its
// first half and then reports a full disk, as a write running into ENOSPC or EFBIG does; it is
// counted with the writes.
enum class FaultOp : uint8_t { Write, Sync, Read, ShortWrite };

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
  Status set_len(uint64_t len) override { return inner_->set_len(len); }
  Status sync() override;

  // Calls of each kind so far, failed ones included.
  uint64_t writes() const noexcept { return writes_; }
  uint64_t syncs() const noexcept { return syncs_; }
  uint64_t reads() const noexcept { return reads_; }
  bool failed() const noexcept { return failed_; }
  storage::Storage& inner() noexcept { return *inner_; }

  // The text of the injected failure: of a failed call, and of a write cut short.
  static constexpr const char* kFailureText = "injected fault: Input/output error (os error 5)";
  static constexpr const char* kNoSpaceText =
      "injected fault: No space left on device (os error 28)";

 private:
  bool should_fail(FaultOp op, uint64_t& counter);
  // The first half of a write that runs out of space, landed in the inner store.
  Status land_short(uint64_t offset, std::span<const uint8_t> bytes);

  std::shared_ptr<storage::Storage> inner_;
  FaultOp op_;
  uint64_t n_;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
  uint64_t reads_ = 0;
  bool failed_ = false;
};

// A memory store whose n-th sync (1-based) fails as a writeback error does on Linux: the
// kernel drops the pages it could not write, so every write since the last good sync is gone
// (reads see the store as that sync left it), and the error is reported once. Later syncs
// succeed. n = 0 never fails.
class WritebackLossStore final : public storage::Storage {
 public:
  WritebackLossStore(std::vector<uint8_t> bytes, uint64_t n)
      : durable_(bytes), current_(std::move(bytes)), n_(n) {}

  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return current_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return current_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override {
    return current_.append(bytes);
  }
  Result<uint64_t> len() override { return current_.len(); }
  Status set_len(uint64_t len) override { return current_.set_len(len); }
  Status sync() override;

  bool failed() const noexcept { return failed_; }
  uint64_t syncs() const noexcept { return syncs_; }
  // What the store holds now; after the failed sync, without what it dropped.
  const std::vector<uint8_t>& bytes() const noexcept { return current_.bytes(); }

  static constexpr const char* kFailureText =
      "injected writeback error: Input/output error (os error 5)";

 private:
  std::vector<uint8_t> durable_;
  storage::MemoryStore current_;
  uint64_t n_;
  uint64_t syncs_ = 0;
  bool failed_ = false;
};

// What a crash makes of the writes that no sync has covered yet. A disk may write them in any
// order and in pieces of whole sectors: all of them may be lost, all kept, only the last kept
// (written first, then the power went), or any mix of sectors.
struct UnsyncedFate {
  enum class Kind : uint8_t { LoseAll, KeepAll, KeepLast, TornSectors };
  Kind kind = Kind::LoseAll;
  // For TornSectors: which sectors survive, drawn from this seed.
  uint64_t seed = 0;

  static UnsyncedFate lose_all() { return {Kind::LoseAll, 0}; }
  static UnsyncedFate keep_all() { return {Kind::KeepAll, 0}; }
  static UnsyncedFate keep_last() { return {Kind::KeepLast, 0}; }
  static UnsyncedFate torn_sectors(uint64_t seed) { return {Kind::TornSectors, seed}; }
  // The fates a sweep tries at each crash point; the torn one is seeded by the point.
  static std::vector<UnsyncedFate> sweep(uint64_t point);
  std::string name() const;
};

// A memory store that simulates a crash at its n-th call (1-based) that changes the store:
// writes (write_at, append), length changes and syncs count together. That call and every
// later one never reach the disk, though they report success as if the process went on. Of
// the changes made since the last sync before the crash, the fate decides what survives, in
// whole 512-byte sectors; everything a sync covered survives. Reads see every write, as the
// process that made them does. n = 0 never crashes.
class CrashingStore final : public storage::Storage {
 public:
  static constexpr uint64_t kSectorSize = 512;

  CrashingStore(std::vector<uint8_t> bytes, uint64_t n,
                UnsyncedFate fate = UnsyncedFate::lose_all())
      : durable_(bytes), current_(std::move(bytes)), n_(n), fate_(fate) {}

  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return current_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return current_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  Result<uint64_t> len() override { return current_.len(); }
  Status set_len(uint64_t len) override;
  Status sync() override;

  bool crashed() const noexcept { return crashed_; }
  // Calls that changed the store (or would have, after the crash), syncs included.
  uint64_t events() const noexcept { return events_; }
  uint64_t writes() const noexcept { return writes_; }
  // What survived the crash: the image a reopen would find. Without a crash, everything.
  const std::vector<uint8_t>& disk() const noexcept { return crashed_ ? disk_ : current_.bytes(); }

 private:
  // One change not yet covered by a sync: bytes written at offset, or a new length.
  struct Change {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    bool sets_len = false;
  };
  // Counts a call; true when it still reaches the disk (it comes before the crash).
  bool reaches_disk();
  void crash();

  std::vector<uint8_t> durable_;
  storage::MemoryStore current_;
  std::vector<Change> unsynced_;
  std::vector<uint8_t> disk_;
  uint64_t n_;
  UnsyncedFate fate_;
  uint64_t events_ = 0;
  uint64_t writes_ = 0;
  bool crashed_ = false;
};

}  // namespace tarnel::test_support
