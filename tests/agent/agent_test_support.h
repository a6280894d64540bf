#pragma once

// What the agent tests share: a clock the test moves, a launcher that starts nothing, raw
// exchanges on the socket, and a look at processes through /proc.

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/unix_socket.h"
#include "vault_api/agent_client.h"
#include "vault_api/agent_connection.h"
#include "vault_api/agent_protocol.h"

namespace tarnel::vault::testing {

// A monotonic clock that moves only when the test moves it; read from the agent's thread.
class SteppedClock final : public platform::Clock {
 public:
  uint64_t unix_ms() const noexcept override { return 1'700'000'000'000; }
  uint64_t monotonic_ns() const noexcept override { return ns_.load(); }
  void advance_seconds(uint64_t s) noexcept { ns_ += s * 1'000'000'000; }
  void advance_ns(uint64_t ns) noexcept { ns_ += ns; }

 private:
  std::atomic<uint64_t> ns_{1'000'000'000};
};

// Counts its launches and starts nothing.
class NoLauncher final : public AgentLauncher {
 public:
  IoOutcome<void> launch() override {
    ++launches;
    return {};
  }
  std::atomic<int> launches{0};
};

// Variables of this process set for a test's length (agents started meanwhile see them), and
// put back as they were when it ends.
class ProcessVariables {
 public:
  ProcessVariables() = default;
  ProcessVariables(const ProcessVariables&) = delete;
  ProcessVariables& operator=(const ProcessVariables&) = delete;
  ~ProcessVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes bytes to the socket at path, half-closes and reads one control-family frame back.
inline IoOutcome<std::vector<uint8_t>> raw_exchange(const std::string& path,
                                                    std::span<const uint8_t> bytes) {
  auto connection = platform::connect_unix(path.c_str(), 1000);
  if (!connection) return std::unexpected(IoError::from_errno(connection.error()));
  const uint64_t deadline = platform::deadline_after_ms(2000);
  if (auto written = write_frame(connection->get(), bytes, deadline); !written) {
    return std::unexpected(written.error());
  }
  (void)platform::shutdown_sending(connection->get());
  SocketByteSource source(connection->get(), deadline);
  return read_plain_frame(source);
}

}  // namespace tarnel::vault::testing
