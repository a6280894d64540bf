#pragma once

// Stored owner signing keys are kept as the hex text of their private record in a secret
// variable; this turns that text back into the record without leaving secure memory.

#include "page_api/secure_vec.h"
#include "tarnel_api/model/error.h"

namespace tarnel::keys {

// Decodes the hex digits (either case) filling `text` in place and shortens it to the bytes.
// InvalidKeyMaterial "owner signing key hex has odd length" (before any digit is read) or
// "owner signing key hex contains non-hex digits"; the buffer is then its owner's to release.
// Must not run inside a read access of this thread.
[[nodiscard]] Status decode_owner_signing_key_hex(page_api::SecureVec& text);

}  // namespace tarnel::keys
