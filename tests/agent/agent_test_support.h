#pragma once

// What the agent tests share: a clock the test moves, a launcher that starts nothing, raw
// exchanges on the socket, a look at processes through /proc, and a fixture whose agents
// serve a scratch directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_vec.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"
#include "support/logind_mock.h"
#include "tarnel_api/model/tarnel_id.h"
#include "vault_api/agent_client.h"
#include "vault_api/agent_connection.h"
#include "vault_api/agent_protocol.h"
#include "vault_api/agent_test_support.h"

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

inline page_api::SecureVec secret(std::string_view text) {
  auto key = page_api::SecureVec::try_from_slice(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return std::move(*key);
}

inline std::string text_of(const page_api::SecureVec& key) {
  std::string text;
  (void)key.with_bytes([&](std::span<const uint8_t> bytes) {
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return text;
}

// A tarnel id told apart by its first byte.
inline model::TarnelId id_of(uint8_t n) {
  model::TarnelId::Bytes bytes{};
  bytes[0] = n;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  return model::TarnelId(bytes);
}

// A file under /proc, or "" when its process went away while it was read (libstdc++ throws on
// the read error then).
inline std::string proc_text(const std::filesystem::path& path) {
  try {
    return read_text(path);
  } catch (const std::exception&) {
    return {};
  }
}

// The children of this process that serve as agents and have not ended.
inline std::vector<int32_t> live_agents() {
  std::vector<int32_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = proc_text(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    if (proc_text(entry.path() / "cmdline").find("__agent") == std::string::npos) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// Agents started in these tests (from this binary, whose main serves for __agent) serve a
// scratch directory, log there and never see the user's configuration or system bus. Each
// test ends with its agent stopped and the process's variables as they were.
class PrivateAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_ / "agent";
    socket_ = dir_ + "/agent.sock";
    log_ = scratch_ / "agent.log";
    set("TARNEL_SESSION_AGENT_DIR", dir_);
    set("TARNEL_SESSION_AGENT_LOG", log_);
    set("TARNEL_AGENT_CONFIG", scratch_ / "no-config.toml");
    set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (scratch_ / "no-bus"));
  }
  void TearDown() override {
    (void)AgentTransport().stop();
    EXPECT_TRUE(tarnel::testing::eventually([] { return live_agents().empty(); }));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets (or with none, removes) a variable of this process for the test's length.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  ScratchDirectory scratch_;
  std::string dir_;
  std::string socket_;
  std::string log_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarnel::vault::testing
