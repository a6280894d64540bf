#include "crypto/sodium_support.h"

#include <sodium.h>

namespace tarnel::crypto {

bool ensure_sodium() noexcept {
  // sodium_init is itself safe to call from several threads; the static spares the lock.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace tarnel::crypto
