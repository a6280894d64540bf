#include "support/fault_store.h"

#include <algorithm>

namespace tarnel::test_support {

std::shared_ptr<FailingStore> FailingStore::over_bytes(std::vector<uint8_t> bytes, FaultOp op,
                                                       uint64_t n) {
  return std::make_shared<FailingStore>(std::make_shared<storage::MemoryStore>(std::move(bytes)),
                                        op, n);
}

bool FailingStore::should_fail(FaultOp op, uint64_t& counter) {
  ++counter;
  if (op != op_ || n_ == 0 || counter != n_) return false;
  failed_ = true;
  return true;
}

Status FailingStore::read_at_into(uint64_t offset, std::span<uint8_t> buffer) {
  if (should_fail(FaultOp::Read, reads_)) {
    return std::unexpected(Error::io(std::string("read ") + kFailureText));
  }
  return inner_->read_at_into(offset, buffer);
}

Result<std::vector<uint8_t>> FailingStore::read_at(uint64_t offset, uint64_t len) {
  if (should_fail(FaultOp::Read, reads_)) {
    return std::unexpected(Error::io(std::string("read ") + kFailureText));
  }
  return inner_->read_at(offset, len);
}

Status FailingStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (should_fail(FaultOp::Write, writes_)) {
    return std::unexpected(Error::io(std::string("write ") + kFailureText));
  }
  return inner_->write_at(offset, bytes);
}

Result<uint64_t> FailingStore::append(std::span<const uint8_t> bytes) {
  if (should_fail(FaultOp::Write, writes_)) {
    return std::unexpected(Error::io(std::string("append ") + kFailureText));
  }
  return inner_->append(bytes);
}

Status FailingStore::sync() {
  if (should_fail(FaultOp::Sync, syncs_)) {
    return std::unexpected(Error::io(std::string("sync ") + kFailureText));
  }
  return inner_->sync();
}

uint64_t CrashingStore::admitted(uint64_t len) {
  ++writes_;
  if (crashed_) return 0;
  if (n_ != 0 && writes_ == n_) {
    crashed_ = true;
    return std::min(cut_, len / kSectorSize * kSectorSize);
  }
  return len;
}

void CrashingStore::land(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto& disk = disk_.bytes();
  if (disk.size() < offset + bytes.size()) disk.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
}

Status CrashingStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  // A file store grows through write_at, so this one does too.
  land(offset, bytes.first(admitted(bytes.size())));
  logical_len_ = std::max(logical_len_, offset + bytes.size());
  return {};
}

Result<uint64_t> CrashingStore::append(std::span<const uint8_t> bytes) {
  uint64_t at = logical_len_;
  land(at, bytes.first(admitted(bytes.size())));
  logical_len_ += bytes.size();
  return at;
}

}  // namespace tarnel::test_support
