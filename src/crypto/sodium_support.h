#pragma once

namespace tarnel::crypto {

// Initialises libsodium once per process (thread-safe); false when it cannot start.
bool ensure_sodium() noexcept;

}  // namespace tarnel::crypto
