/*
 * Keeps a map from random tokens to the processes doing secret work, together with one sleep hold
 * for all of them. Registering the first process takes the hold, and the hold goes when the map is
 * found empty or a suspend is requested. Entries of ended processes are swept out at the start of
 * registering, counting and suspending, but not when one is unregistered.
 */
#include "vault_api/active_secret_registry.h"

#include <cstring>
#include <string>

#include "crypto/random.h"
#include "vault_api/agent_log.h"

namespace tarnel::vault {

namespace {

constexpr uint64_t kNanosecondsPerMillisecond = 1'000'000;

std::string activity_text(std::string_view what, uint32_t pid, SecretActivityKind kind) {
  std::string text(what);
  text += " pid=";
  text += std::to_string(pid);
  text += " kind=";
  text += secret_activity_name(kind);
  return text;
}

}  // namespace

IoOutcome<uint64_t> random_token() {
  uint8_t bytes[sizeof(uint64_t)];
  if (auto drawn = crypto::fill_random(bytes); !drawn) {
    return std::unexpected(
        IoError{IoErrorKind::Other, std::string(crypto::message(drawn.error()))});
  }
  uint64_t token = 0;
  std::memcpy(&token, bytes, sizeof token);
  return token;
}

ActiveSecretRegistry::ActiveSecretRegistry(bool prevent_sleep, bool terminate_on_suspend,
                                           platform::SleepService& sleep, RegistryServices services)
    : prevent_sleep_(prevent_sleep),
      terminate_on_suspend_(terminate_on_suspend),
      services_(std::move(services)),
      sleep_inhibitor_(sleep) {}

IoOutcome<uint64_t> ActiveSecretRegistry::register_activity(uint32_t pid, SecretActivityKind kind) {
  // Swept first so that the empty() test below speaks of processes still running.
  drop_exited();
  // Taken first, so that a process that is already gone registers nothing and takes no hold.
  auto process = services_.processes->open(static_cast<int32_t>(pid));
  if (!process) return std::unexpected(IoError::from_errno(process.error()));

  // Only the first activity takes the hold. Failing to get it is logged and the registration goes
  // on, as the entry is still needed for termination on suspend.
  if (activities_.empty() && prevent_sleep_) {
    auto held = sleep_inhibitor_.acquire_active(kSecretActivityInhibitReason);
    if (!held) {
      log("active secret suspend inhibitor unavailable: " + held.error().text);
    } else {
      inhibitor_ = std::move(*held);
      log("active secret suspend inhibitor acquired");
    }
  }

  uint64_t token = 0;
  // Redraws until the token is neither 0 nor in use: with 7 registered, the draws 0, 7, 9 give 9.
  do {
    auto drawn = services_.tokens();
    // A hold taken above stays; the next unregister that empties the registry, or the next
    // sleep, gives it up.
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    token = *drawn;
  } while (token == 0 || activities_.contains(token));

  activities_.emplace(token,
                      Activity{pid, kind, services_.clock->monotonic_ns(), std::move(*process)});
  log(activity_text("secret activity registered", pid, kind));
  return token;
}

void ActiveSecretRegistry::unregister(uint32_t pid, uint64_t token) {
  auto it = activities_.find(token);
  if (it == activities_.end()) {
    log("secret activity unregister missed pid=" + std::to_string(pid));
    return;
  }
  // A token alone removes nothing: the pid must match the one it was registered for, or the entry
  // stays.
  if (it->second.pid != pid) {
    log("secret activity unregister rejected pid=" + std::to_string(pid) +
        " token=" + std::to_string(token));
    return;
  }
  log(activity_text("secret activity unregistered", pid, it->second.kind) +
      " age_ms=" + std::to_string(age_ms(it->second)));
  activities_.erase(it);
  release_if_empty();
}

void ActiveSecretRegistry::suspend_requested() {
  // A process that has ended gets no signal: its descriptor is all that is left of it.
  drop_exited();
  if (!activities_.empty()) {
    if (!terminate_on_suspend_) {
      log("suspend requested; active secret processes retained count=" +
          std::to_string(activities_.size()));
    } else {
      // The entries are moved out before any signal is sent, so the registry ends up empty even if
      // a kill fails. Their descriptors stay open in the local map until the loop is done, since
      // kill needs them.
      auto terminated = std::move(activities_);
      activities_.clear();
      for (const auto& [token, activity] : terminated) {
        log(activity_text("suspend requested; terminating active secret process", activity.pid,
                          activity.kind) +
            " age_ms=" + std::to_string(age_ms(activity)));
        if (const int err = services_.processes->kill(activity.process.get()); err != 0) {
          log(activity_text("active secret process termination failed", activity.pid,
                            activity.kind) +
              " error=" + IoError::from_errno(err).text);
        }
      }
    }
  }
  inhibitor_.release();
}

size_t ActiveSecretRegistry::active_count() {
  drop_exited();
  release_if_empty();
  return activities_.size();
}

// Leaves the sleep hold alone even if the last entry goes; active_count follows it with
// release_if_empty, and suspend_requested releases the hold itself.
void ActiveSecretRegistry::drop_exited() {
  for (auto it = activities_.begin(); it != activities_.end();) {
    if (!services_.processes->exited(it->second.process.get())) {
      ++it;
      continue;
    }
    log(activity_text("secret activity process exited", it->second.pid, it->second.kind) +
        " age_ms=" + std::to_string(age_ms(it->second)));
    it = activities_.erase(it);
  }
}

void ActiveSecretRegistry::release_if_empty() {
  // Returning early when nothing is held keeps the release line out of the log for hosts that
  // never took the hold.
  if (!activities_.empty() || !inhibitor_.held()) return;
  inhibitor_.release();
  log("active secret suspend inhibitor released");
}

// Whole milliseconds, rounded down: 1,999,999 ns is 1. A clock reading at or before the start
// gives 0, where the unsigned subtraction would otherwise wrap to a huge age.
uint64_t ActiveSecretRegistry::age_ms(const Activity& activity) const noexcept {
  const uint64_t now = services_.clock->monotonic_ns();
  return now > activity.started_ns ? (now - activity.started_ns) / kNanosecondsPerMillisecond : 0;
}

void ActiveSecretRegistry::log(std::string_view text) const {
  if (services_.log) {
    services_.log(text);
  } else {
    log_agent_event(text);
  }
}

}  // namespace tarnel::vault
