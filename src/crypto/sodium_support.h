#pragma once

// The one-time start of libsodium that its callers share.

namespace tarnel::crypto {

// Initialises libsodium once per process (thread-safe); false when it cannot start.
bool ensure_sodium() noexcept;

}  // namespace tarnel::crypto
