#include "vault_api/sleep_watcher.h"

namespace tarnel::vault {

namespace {

IoError io_error(platform::SleepError e) {
  return {IoError::from_errno(e.err).kind, std::move(e.text)};
}

}  // namespace

IoOutcome<platform::Inhibitor> SleepInhibitor::acquire_active(std::string_view reason) {
  auto held = service_->inhibit_idle(reason);
  if (!held) return std::unexpected(io_error(std::move(held.error())));
  return std::move(*held);
}

IoOutcome<std::unique_ptr<platform::SleepWatch>> spawn_handler(platform::SleepService& service,
                                                               platform::SleepHandler handler) {
  auto watch = service.watch_sleep(std::move(handler));
  if (!watch) return std::unexpected(io_error(std::move(watch.error())));
  return std::move(*watch);
}

AgentSleepSupport agent_sleep_support(platform::SleepService& service) {
  // The cache is cleared by the handler of the sleep notice, and the idle hold is taken from
  // the same service: all three stand or fall with it.
  const bool available = service.available();
  return {available, available, available};
}

AgentSleepSupport agent_sleep_support() {
  return agent_sleep_support(*platform::logind_sleep_service());
}

}  // namespace tarnel::vault
