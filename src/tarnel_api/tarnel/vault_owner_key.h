#pragma once

#include <functional>
#include <string_view>

#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"

namespace tarnel::engine {

class TarnelCore;

// Reads the owner signing key stored under a name in an opened tarnel (the vault keeps it in a
// secret variable); NotFound when none is stored. The vault supplies it: the engine does not
// know how the vault lays out its records.
using OwnerSigningKeyLoader =
    std::function<Result<keys::OwnerSigningKeyPair>(const TarnelCore&, std::string_view)>;

}  // namespace tarnel::engine
