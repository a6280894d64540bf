// The secret store over the Secret Service, against gnome-keyring on a private session bus:
// items stored, read, replaced and deleted, what another Secret Service client sees of them,
// and a store that cannot be reached failing at once instead of waiting or falling back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.h"
#include "platform/unique_fd.h"
#include "support/fake_platform.h"
#include "support/keyring_session.h"

namespace tarnel::platform {
namespace {

using tarnel::testing::FakeEnvironment;
using tarnel::testing::KeyringSession;

constexpr std::string_view kService = "org.tarnel.test";

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The item's secret as text, "<none>" without an item, "<error: ...>" on a failure.
std::string read_text(SecretStore& store, const SecretEntry& entry) {
  std::string text;
  auto found = store.read(entry, [&](std::span<const uint8_t> bytes) {
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  if (!found) return "<error: " + found.error().text + ">";
  return *found ? text : "<none>";
}

// What a Secret Service client other than libsecret finds for service and account, over the
// plain D-Bus interface: the secrets of the unlocked matching items.
std::vector<std::string> secrets_seen_by_another_client(const std::string& address,
                                                        const std::string& service,
                                                        const std::string& account) {
  std::vector<std::string> secrets;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return secrets;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
  sd_bus_message* reply = nullptr;
  const char* session = nullptr;
  std::vector<std::string> items;
  int r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "SearchItems", &error, &reply, "a{ss}",
                           2, "service", service.c_str(), "account", account.c_str());
  }
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "o");
  while (r > 0) {
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    if (r > 0) items.emplace_back(path);
  }
  sd_bus_message_unref(reply);
  reply = nullptr;
  std::string session_path;
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "OpenSession", &error, &reply, "sv",
                           "plain", "s", "");
  }
  if (r >= 0) r = sd_bus_message_skip(reply, "v");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &session);
  if (r >= 0) session_path = session;
  sd_bus_message_unref(reply);
  reply = nullptr;
  for (const auto& item : items) {
    if (r < 0) break;
    r = sd_bus_call_method(bus, "org.freedesktop.secrets", item.c_str(),
                           "org.freedesktop.Secret.Item", "GetSecret", &error, &reply, "o",
                           session_path.c_str());
    const void* value = nullptr;
    size_t size = 0;
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_skip(reply, "oay");
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &value, &size);
    if (r >= 0) secrets.emplace_back(static_cast<const char*>(value), size);
    sd_bus_message_unref(reply);
    reply = nullptr;
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return secrets;
}

// libsecret reads the process's own environment, so the session bus is set there.
class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = KeyringSession::missing_tools()) GTEST_SKIP() << *missing;
  }
  // A session of this test's own: without a keyring when asked.
  void start(bool with_keyring = true) {
    ASSERT_EQ(session_.start(with_keyring), "");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_.address().c_str(), 1);
    store_ = secret_service_store();
  }
  SecretEntry entry(std::string account) {
    auto made = store_->entry(kService, account);
    EXPECT_TRUE(made) << made.error().text;
    return made.value_or(SecretEntry{});
  }

  KeyringSession session_;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretServiceStore, ItemsAreStoredReadReplacedAndDeletedOnePerAccount) {
  start();
  if (!store_) return;  // skipped or failed
  EXPECT_EQ(store_->backend(), "Secret Service");
  EXPECT_TRUE(store_->available());
  const SecretEntry a = entry("/home/u/.local/share/tarnel/vault/local-vault.tnlx");
  const SecretEntry b = entry("/srv/other vault/local-vault.tnlx");

  EXPECT_EQ(read_text(*store_, a), "<none>");
  ASSERT_TRUE(store_->store(a, bytes_of("first password")));
  EXPECT_EQ(read_text(*store_, a), "first password");
  ASSERT_TRUE(store_->store(a, bytes_of("second password")));
  EXPECT_EQ(read_text(*store_, a), "second password");
  ASSERT_TRUE(store_->store(b, bytes_of("b's password")));

  // Replacing kept one item, holding the new secret, under the plain attributes.
  EXPECT_EQ(secrets_seen_by_another_client(session_.address(), std::string(kService), a.account),
            std::vector<std::string>{"second password"});

  auto removed = store_->remove(a);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_text(*store_, a), "<none>");
  removed = store_->remove(a);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read_text(*store_, b), "b's password");
}

TEST_F(SecretServiceStore, SecretsComeBackByteForByte) {
  start();
  if (!store_) return;  // skipped or failed
  const SecretEntry e = entry("/v/local-vault.tnlx");
  const std::string secret("\0\x01\xff p\xc3\xa4ss\n", 9);
  auto stored = store_->store(e, bytes_of(secret));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(read_text(*store_, e), secret);
  ASSERT_TRUE(store_->store(e, {}));
  EXPECT_EQ(read_text(*store_, e), "");
}

TEST_F(SecretServiceStore, EntriesNeedATextServiceAndAccount) {
  start();
  if (!store_) return;  // skipped or failed
  for (auto [service, account] : std::vector<std::pair<std::string, std::string>>{
           {"", "/a"}, {"s", ""}, {"s", std::string("/a\0b", 4)}, {"s", "/a\xff"}}) {
    EXPECT_FALSE(store_->entry(service, account)) << service << " " << account;
  }
}

TEST_F(SecretServiceStore, WithNoSessionBusNothingIsTriedAndNothingIsAvailable) {
  // No address and no $XDG_RUNTIME_DIR/bus: the store never reaches libsecret, which would
  // try to launch a bus.
  FakeEnvironment none;
  none.set("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path().string() + "/no-such-dir");
  for (FakeEnvironment* env : {&none}) {
    auto store = secret_service_store(*env);
    EXPECT_FALSE(store->available());
    auto made = store->entry(kService, "/v/local-vault.tnlx");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text,
              "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and "
              "$XDG_RUNTIME_DIR/bus does not exist)");
    // A name that is no text is the caller's fault, whether or not a bus is there.
    made = store->entry(kService, "/v/\xff");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "invalid account name");
    made = store->entry("s\xc3", "/v/local-vault.tnlx");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "invalid service name");
  }
  EXPECT_EQ(session_bus_address(none), "");
  FakeEnvironment bare;
  EXPECT_EQ(session_bus_address(bare), "");
}

TEST_F(SecretServiceStore, TheRuntimeDirectorysBusSocketCountsAsASessionBus) {
  const std::string runtime =
      std::filesystem::temp_directory_path().string() + "/tarnel-rt-" + std::to_string(::getpid());
  std::filesystem::create_directory(runtime);
  FakeEnvironment env;
  env.set("XDG_RUNTIME_DIR", runtime);
  EXPECT_EQ(session_bus_address(env), "");
  // A plain file is no bus.
  std::ofstream(runtime + "/bus") << "";
  EXPECT_EQ(session_bus_address(env), "");
  std::filesystem::remove(runtime + "/bus");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = runtime + "/bus";
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(session_bus_address(env), "unix:path=" + path);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere");
  EXPECT_EQ(session_bus_address(env), "unix:path=/elsewhere");
  std::filesystem::remove_all(runtime);
}

TEST_F(SecretServiceStore, ABusWithoutASecretServiceIsUnavailableAndFailsEveryOperation) {
  start(false);
  if (!store_) return;
  EXPECT_FALSE(store_->available());
  const SecretEntry e = entry("/v/local-vault.tnlx");
  EXPECT_NE(read_text(*store_, e).find("<error: read: "), std::string::npos)
      << read_text(*store_, e);
  auto stored = store_->store(e, bytes_of("pw"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text.rfind("store: ", 0), 0u) << stored.error().text;
  auto removed = store_->remove(e);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text.rfind("delete: ", 0), 0u) << removed.error().text;
}

TEST_F(SecretServiceStore, ASessionBusThatGoesAwayFailsTheNextCallAndNotTheProcess) {
  start();
  if (!store_) return;
  const SecretEntry e = entry("/v/local-vault.tnlx");
  ASSERT_TRUE(store_->store(e, bytes_of("pw")));
  session_.stop();
  // GLib may end a process whose shared bus connection closes; the store must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(read_text(*store_, e).rfind("<error: read: ", 0), 0u);
  EXPECT_FALSE(store_->available());
  // A new session is reached by the next call: nothing of the old bus is kept.
  start();
  if (!store_) return;
  EXPECT_TRUE(store_->available());
  EXPECT_EQ(read_text(*store_, e), "<none>");
  ASSERT_TRUE(store_->store(e, bytes_of("pw2")));
  EXPECT_EQ(read_text(*store_, e), "pw2");
}

}  // namespace
}  // namespace tarnel::platform
