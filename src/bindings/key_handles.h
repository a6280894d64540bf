#pragma once

// The objects behind the key handles of the C interface. Every family that hands out or
// takes a key handle uses these definitions.

#include "tarnel/tarnel.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/contact_wrapped_key.h"
#include "tarnel_api/keys/owner_signing_key.h"

struct ContactKeyHandle {
  tarnel::keys::ContactKeyPair value;
};

struct ContactPublicKeyHandle {
  tarnel::keys::ContactPublicKey value;
};

struct WrappedKeyHandle {
  tarnel::keys::ContactWrappedKey value;
};

struct SigningKeyHandle {
  tarnel::keys::OwnerSigningKeyPair value;
};

struct SigningPublicKeyHandle {
  tarnel::keys::OwnerSigningPublicKey value;
};
