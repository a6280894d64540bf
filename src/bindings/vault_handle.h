#pragma once

// The object behind a vault handle of the C interface. Every family that takes a vault handle
// uses this definition.

#include "tarnel/tarnel.h"
#include "vault_api/vault_directory.h"

struct VaultDirectoryHandle {
  tarnel::vault::VaultDirectory value;
};

namespace tarnel::bindings {

inline constexpr const char* kVaultHandleNull = "vault handle is null";

}  // namespace tarnel::bindings
