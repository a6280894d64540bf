#include "crypto/zstd_codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace tarnel::crypto {
namespace {

// The largest window log a frame may ask for; see kMaxWindow.
constexpr int kMaxWindowLog = 27;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// One context of each kind per thread, reused across calls: a context costs hundreds of
// kilobytes to set up, far more than compressing a small page.
ZSTD_CCtx* thread_cctx() noexcept {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* new_dctx() noexcept {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d != nullptr) (void)ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kMaxWindowLog);
  return d;
}
ZSTD_DCtx* thread_dctx() noexcept {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(new_dctx());
  return ctx.get();
}

bool valid_level(int level) noexcept {
  return level >= 1 && level <= ZSTD_maxCLevel();
}

// Walks the frames of in without decoding them. Sets declared_total to the sum of the
// declared content sizes, or leaves known false when some frame does not declare one.
struct FrameScan {
  bool ok = false;
  bool known = true;
  uint64_t declared_total = 0;
};

constexpr uint8_t kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// Frames of the current format and skippable frames. libzstd also decodes the formats of its
// pre-1.0 versions, but not alike in its two decoders (the one-shot one took such a frame into
// an empty buffer as empty content, the streaming one refused it), and nothing here ever wrote
// one: those frames are refused.
bool current_or_skippable(std::span<const uint8_t> frame) noexcept {
  if (frame.size() < 4) return false;
  if (std::equal(kFrameMagic, kFrameMagic + 4, frame.begin())) return true;
  // Skippable frames: magic 0x184D2A50 to 0x184D2A5F, little-endian.
  return (frame[0] & 0xF0) == 0x50 && frame[1] == 0x2A && frame[2] == 0x4D && frame[3] == 0x18;
}

// The window a frame asks its decoder to keep, or 0 when it names none (a single-segment
// frame, whose window is its declared content, or a skippable frame).
uint64_t frame_window_size(std::span<const uint8_t> frame) noexcept {
  if (frame.size() < 6 || !std::equal(kFrameMagic, kFrameMagic + 4, frame.begin())) return 0;
  const uint8_t descriptor = frame[4];
  if ((descriptor & 0x20) != 0) return 0;
  const unsigned exponent = frame[5] >> 3;
  const uint64_t base = uint64_t{1} << (10 + exponent);
  return base + (base / 8) * (frame[5] & 7);
}

// The largest window a frame may ask for (128 MiB, libzstd's own default for streaming). The
// streaming decoder must hold the window; the one-shot decoder needs none and would take any,
// so frames asking for more are refused by both and the two decoding entry points accept
// exactly the same input. No level this system writes comes near.
constexpr uint64_t kMaxWindow = uint64_t{1} << kMaxWindowLog;

FrameScan scan_frames(std::span<const uint8_t> in) noexcept {
  FrameScan scan;
  if (in.empty()) return scan;  // not a Zstandard stream: there is no frame at all
  while (!in.empty()) {
    size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
    if (ZSTD_isError(frame) || frame == 0 || frame > in.size()) return scan;
    if (!current_or_skippable(in.first(frame))) return scan;
    if (frame_window_size(in.first(frame)) > kMaxWindow) return scan;
    unsigned long long size = ZSTD_getFrameContentSize(in.data(), frame);
    if (size == ZSTD_CONTENTSIZE_ERROR) return scan;
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      scan.known = false;
    } else if (scan.known) {
      if (size > std::numeric_limits<uint64_t>::max() - scan.declared_total) return scan;
      scan.declared_total += size;
    }
    in = in.subspan(frame);
  }
  scan.ok = true;
  return scan;
}

}  // namespace

int zstd_level_for(int requested) noexcept {
  if (requested <= 0) return 0;
  if (requested == 1) return 1;
  if (requested <= 3) return 3;
  if (requested <= 6) return 7;
  return 11;
}

size_t zstd_compress_bound(size_t in_size) noexcept {
  return ZSTD_compressBound(in_size);
}

CryptoResult<size_t> zstd_compress_into(std::span<const uint8_t> in, int zstd_level,
                                        std::span<uint8_t> out) noexcept {
  if (!valid_level(zstd_level)) return std::unexpected(CryptoError::InvalidLength);
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) return std::unexpected(CryptoError::Internal);
  // The simple entry point writes the content size into the frame and applies only the
  // level's parameters, so every call compresses the same way.
  size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), zstd_level);
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall)
      return std::unexpected(CryptoError::InvalidLength);
    return std::unexpected(CryptoError::Internal);
  }
  return n;
}

CryptoResult<void> zstd_compress(std::span<const uint8_t> in, int zstd_level,
                                 std::vector<uint8_t>& out) {
  if (!valid_level(zstd_level)) return std::unexpected(CryptoError::InvalidLength);
  const size_t start = out.size();
  try {
    out.resize(start + zstd_compress_bound(in.size()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CryptoError::Internal);
  }
  auto n = zstd_compress_into(in, zstd_level, std::span(out).subspan(start));
  out.resize(n ? start + *n : start);
  if (!n) return std::unexpected(n.error());
  return {};
}

CryptoResult<void> zstd_decompress_exact(std::span<const uint8_t> in,
                                         std::span<uint8_t> out) noexcept {
  // Sizes are checked against the frame headers before any work, so a wrong declared size
  // costs nothing to refuse.
  FrameScan scan = scan_frames(in);
  if (!scan.ok || (scan.known && scan.declared_total != out.size()))
    return std::unexpected(CryptoError::InvalidEncoding);
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return std::unexpected(CryptoError::Internal);
  // One call decodes all frames straight into out; it fails when output would pass
  // out.size() and checks each frame against its declared size.
  size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n) || n != out.size()) return std::unexpected(CryptoError::InvalidEncoding);
  return {};
}

CryptoResult<std::vector<uint8_t>> zstd_decompress(std::span<const uint8_t> in, size_t limit) {
  FrameScan scan = scan_frames(in);
  if (!scan.ok) return std::unexpected(CryptoError::InvalidEncoding);
  if (scan.known && scan.declared_total > limit) return std::unexpected(CryptoError::LimitExceeded);
  try {
    if (scan.known) {
      std::vector<uint8_t> out(static_cast<size_t>(scan.declared_total));
      auto r = zstd_decompress_exact(in, out);
      if (!r) return std::unexpected(r.error());
      return out;
    }
    // Some frame leaves its size open: stream into a buffer that grows up to one byte past
    // the limit, so that output beyond it is seen without decoding further.
    ZSTD_DCtx* dctx = thread_dctx();
    if (dctx == nullptr) return std::unexpected(CryptoError::Internal);
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
    std::vector<uint8_t> out;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    size_t produced = 0;
    size_t last = 0;
    while (true) {
      if (produced == out.size()) {
        if (out.size() == cap) break;
        size_t grow = out.empty() ? ZSTD_DStreamOutSize() : out.size();
        out.resize(grow > cap - out.size() ? cap : out.size() + grow);
      }
      ZSTD_outBuffer output{out.data(), out.size(), produced};
      const size_t read_before = input.pos, produced_before = produced;
      last = ZSTD_decompressStream(dctx, &output, &input);
      produced = output.pos;
      // A call that neither reads nor writes would repeat forever: treat it as damage.
      if (ZSTD_isError(last) || (input.pos == read_before && produced == produced_before)) {
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        return std::unexpected(CryptoError::InvalidEncoding);
      }
      // Done when all input is read, the last frame is complete and nothing is held back.
      if (input.pos == input.size && last == 0 && produced < out.size()) break;
      if (input.pos == input.size && last != 0 && produced < out.size()) {
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        return std::unexpected(CryptoError::InvalidEncoding);  // truncated frame
      }
    }
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    if (produced > limit) return std::unexpected(CryptoError::LimitExceeded);
    if (last != 0 || input.pos != input.size) return std::unexpected(CryptoError::InvalidEncoding);
    out.resize(produced);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CryptoError::Internal);
  }
}

}  // namespace tarnel::crypto
