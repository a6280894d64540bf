// The costs of the key operations a user waits for: trying a password slot, wrapping and
// unwrapping for a contact, signing and verifying a commit.

#include <benchmark/benchmark.h>

#include <vector>

#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/key_slot_ops.h"
#include "tarnel_api/keys/owner_signing_key.h"

namespace {

using namespace tarnel;

// The slot is made once, before the loop, so only try_password is timed. The password bytes and
// the string tried must stay equal, or the loop would time a trial with the wrong password.
void BM_PasswordSlotTrial(benchmark::State& state) {
  const std::vector<uint8_t> password = {'p', 'w'};
  auto slot =
      keys::make_password_slot(1, password, *keys::random_salt(), std::vector<uint8_t>(32, 7));
  auto secret = page_api::SecureString::try_from_slice("pw");
  for (auto _ : state) {
    auto key = keys::try_password(*slot, *secret);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PasswordSlotTrial)->Unit(benchmark::kMillisecond);

// One iteration wraps with the public key and unwraps with the pair, so the reported time is the
// sum of both.
void BM_ContactWrapUnwrap(benchmark::State& state) {
  auto pair = keys::ContactKeyPair::generate();
  const auto contact = pair->public_key();
  const std::vector<uint8_t> content_key(32, 9);
  for (auto _ : state) {
    auto wrapped = contact.encrypt(content_key);
    auto opened = pair->decrypt(*wrapped);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_ContactWrapUnwrap)->Unit(benchmark::kMicrosecond);

// Each iteration signs the same 200-byte message and verifies the result, so the time covers both.
// The verifier is handed just the message and the signatures, not the pair.
void BM_CommitSignVerify(benchmark::State& state) {
  auto pair = keys::OwnerSigningKeyPair::generate();
  const std::vector<uint8_t> message(200, 0x42);
  for (auto _ : state) {
    auto signatures = pair->sign(message);
    auto verified = keys::verify_commit_signatures(message, *signatures);
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_CommitSignVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
