/*
 * Storage doubles for tests that inject faults at a chosen call number. The failing store counts
 * calls per kind and forwards them to an inner store, except for the one call it fails. The other
 * two keep a current image, which reads see, beside a durable image that a successful sync
 * replaces with a copy of the current one. A failed writeback copies the durable image back over
 * the current one. A crash builds a third image from the durable one by replaying the logged
 * unsynced changes as the fate decides, while the current image carries on for the running
 * process.
 */
#include "support/fault_store.h"

#include <algorithm>

namespace tarnel::test_support {

namespace {

// Writes bytes at offset, growing the image as a file grows (a gap reads as zeros).
void land(std::vector<uint8_t>& image, uint64_t offset, std::span<const uint8_t> bytes) {
  // An empty write returns before the resize, so it never grows the image, even at an offset past
  // the end.
  if (bytes.empty()) return;
  // The resize must come before the copy, which needs the whole range to exist. With 4 bytes held,
  // 2 bytes at offset 6 grow the image to 8, and bytes 4 and 5 read as zero.
  if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A small, fixed generator: the same seed gives the same sectors on every run and platform.
uint64_t splitmix64(uint64_t& state) {
  // The caller's state moves on with each draw, so one variable must be passed through a whole run
  // of draws. Unsigned arithmetic wraps by definition, which keeps the sequence the same
  // everywhere.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// ---- FailingStore ----

std::shared_ptr<FailingStore> FailingStore::over_bytes(std::vector<uint8_t> bytes, FaultOp op,
                                                       uint64_t n) {
  return std::make_shared<FailingStore>(std::make_shared<storage::MemoryStore>(std::move(bytes)),
                                        op, n);
}

// Callers name the kind of call they are and pass its counter, which goes up whether or not that
// kind is the one to fail. The counter equals n_ only once, so calls after the failed one pass
// through again.
bool FailingStore::should_fail(FaultOp op, uint64_t& counter) {
  ++counter;
  const FaultOp counted = op_ == FaultOp::ShortWrite ? FaultOp::Write : op_;
  if (op != counted || n_ == 0 || counter != n_) return false;
  failed_ = true;
  return true;
}

// The half rounds down: 7 bytes land 3, and 1 byte lands none. An error from the inner store is
// returned as it is, and callers report it in place of the no-space text.
Status FailingStore::land_short(uint64_t offset, std::span<const uint8_t> bytes) {
  auto part = bytes.first(bytes.size() / 2);
  auto len = inner_->len();
  if (!len) return std::unexpected(len.error());
  // The part may reach past the end, where a file grows.
  if (offset + part.size() > *len) {
    // For 8 bytes at offset 8 in a 10-byte store, the part is 4 bytes and ends at 12, so the
    // length is set to 12 before the write.
    if (auto r = inner_->set_len(offset + part.size()); !r) return r;
  }
  return inner_->write_at(offset, part);
}

Status FailingStore::read_at_into(uint64_t offset, std::span<uint8_t> buffer) {
  if (should_fail(FaultOp::Read, reads_)) {
    return std::unexpected(Error::io(std::string("read ") + kFailureText));
  }
  return inner_->read_at_into(offset, buffer);
}

// Shares its counter with read_at_into, so n counts both kinds of read together.
Result<std::vector<uint8_t>> FailingStore::read_at(uint64_t offset, uint64_t len) {
  if (should_fail(FaultOp::Read, reads_)) {
    return std::unexpected(Error::io(std::string("read ") + kFailureText));
  }
  return inner_->read_at(offset, len);
}

Status FailingStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (should_fail(FaultOp::Write, writes_)) {
    if (op_ == FaultOp::ShortWrite) {
      if (auto r = land_short(offset, bytes); !r) return r;
      return std::unexpected(Error::io(std::string("write ") + kNoSpaceText));
    }
    // A plain write fault returns without touching the inner store; only ShortWrite leaves bytes
    // behind.
    return std::unexpected(Error::io(std::string("write ") + kFailureText));
  }
  return inner_->write_at(offset, bytes);
}

Result<uint64_t> FailingStore::append(std::span<const uint8_t> bytes) {
  if (should_fail(FaultOp::Write, writes_)) {
    if (op_ == FaultOp::ShortWrite) {
      // An append has no offset of its own, so the short part lands at the inner store's present
      // end.
      auto end = inner_->len();
      if (!end) return std::unexpected(end.error());
      if (auto r = land_short(*end, bytes); !r) return std::unexpected(r.error());
      return std::unexpected(Error::io(std::string("append ") + kNoSpaceText));
    }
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

// ---- WritebackLossStore ----

Status WritebackLossStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  land(current_.bytes(), offset, bytes);
  return {};
}

Status WritebackLossStore::sync() {
  ++syncs_;
  if (n_ != 0 && syncs_ == n_) {
    failed_ = true;
    // The whole image goes back, so appends and length changes since the last good sync vanish
    // along with the writes.
    current_.bytes() = durable_;
    return std::unexpected(Error::io(std::string("sync ") + kFailureText));
  }
  durable_ = current_.bytes();
  return {};
}

// ---- UnsyncedFate ----

std::vector<UnsyncedFate> UnsyncedFate::sweep(uint64_t point) {
  return {lose_all(), keep_all(), keep_last(), torn_sectors(point)};
}

std::string UnsyncedFate::name() const {
  switch (kind) {
    case Kind::LoseAll:
      return "unsynced writes lost";
    case Kind::KeepAll:
      return "unsynced writes kept";
    case Kind::KeepLast:
      return "only the last unsynced write kept";
    case Kind::TornSectors:
      return "unsynced sectors torn (seed " + std::to_string(seed) + ")";
  }
  return "?";
}

// ---- CrashingStore ----

bool CrashingStore::reaches_disk() {
  ++events_;
  if (crashed_) return false;
  if (n_ != 0 && events_ == n_) {
    crash();
    return false;
  }
  return true;
}

// Runs from inside reaches_disk, before the caller logs its own change, so the log holds only
// earlier calls. If the crash call is a sync after two writes, both are still unsynced, and
// KeepLast keeps the second.
void CrashingStore::crash() {
  crashed_ = true;
  disk_ = durable_;
  uint64_t rng = fate_.seed;
  for (size_t i = 0; i < unsynced_.size(); ++i) {
    const Change& c = unsynced_[i];
    const bool last = i + 1 == unsynced_.size();
    if (c.sets_len) {
      // The generator is drawn from only for TornSectors, once per length change and once per
      // sector piece, in log order. The same seed and the same calls therefore tear the same way.
      bool kept = fate_.kind == UnsyncedFate::Kind::KeepAll ||
                  (fate_.kind == UnsyncedFate::Kind::KeepLast && last) ||
                  (fate_.kind == UnsyncedFate::Kind::TornSectors && (splitmix64(rng) & 1) != 0);
      // For a length change, offset holds the new length; the resize cuts the image or extends it
      // with zeros.
      if (kept) disk_.resize(c.offset, 0);
      continue;
    }
    switch (fate_.kind) {
      case UnsyncedFate::Kind::LoseAll:
        break;
      case UnsyncedFate::Kind::KeepAll:
        land(disk_, c.offset, c.bytes);
        break;
      case UnsyncedFate::Kind::KeepLast:
        if (last) land(disk_, c.offset, c.bytes);
        break;
      case UnsyncedFate::Kind::TornSectors: {
        // Pieces end at sector boundaries of the file; each survives or not.
        uint64_t at = c.offset;
        const uint64_t end = c.offset + c.bytes.size();
        while (at < end) {
          // A write of 600 bytes at offset 500 splits into 500 to 512, 512 to 1024 and 1024 to
          // 1100, each with its own draw.
          const uint64_t piece_end = std::min(end, (at / kSectorSize + 1) * kSectorSize);
          if ((splitmix64(rng) & 1) != 0) {
            land(disk_, at,
                 std::span<const uint8_t>(c.bytes).subspan(at - c.offset, piece_end - at));
          }
          at = piece_end;
        }
        break;
      }
    }
  }
  unsynced_.clear();
}

Status CrashingStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  ++writes_;
  if (reaches_disk()) unsynced_.push_back({offset, {bytes.begin(), bytes.end()}, false});
  // A file store grows through write_at, so this one does too.
  land(current_.bytes(), offset, bytes);
  return {};
}

Result<uint64_t> CrashingStore::append(std::span<const uint8_t> bytes) {
  ++writes_;
  // The end must be read before the bytes land, as it is both the logged offset and the result.
  const uint64_t at = current_.bytes().size();
  if (reaches_disk()) unsynced_.push_back({at, {bytes.begin(), bytes.end()}, false});
  land(current_.bytes(), at, bytes);
  return at;
}

Status CrashingStore::set_len(uint64_t len) {
  if (reaches_disk()) unsynced_.push_back({len, {}, true});
  return current_.set_len(len);
}

Status CrashingStore::sync() {
  // A sync at or after the crash point leaves the durable image as it was.
  if (reaches_disk()) {
    durable_ = current_.bytes();
    unsynced_.clear();
  }
  return {};
}

}  // namespace tarnel::test_support
