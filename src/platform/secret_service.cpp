// The platform secret store over the Secret Service, through libsecret: one item of our own
// schema per service and account, in the default collection.

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/secret_store.h"

namespace tarnel::platform {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kSchemaName = "org.tarnel.Password";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kContentType = "text/plain";
constexpr const char* kNoSessionBus =
    "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does "
    "not exist)";

const SecretSchema& schema() noexcept {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A SecretValue whose bytes are wiped before its last reference goes: libsecret keeps them in
// its own memory, which it frees but is not required to clear.
struct ValueWipeUnref {
  void operator()(SecretValue* value) const noexcept {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The value's memory was allocated writable; only the accessor is const.
    if (bytes != nullptr && length > 0) ::explicit_bzero(const_cast<gchar*>(bytes), length);
    secret_value_unref(value);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueWipeUnref>;

// One asynchronous call run to its end on a main context of its own, so that it neither needs
// nor disturbs any loop of the host's, and cancelled when it outlasts its limit: a Secret
// Service that hangs, or a prompt nobody answers, costs at most that long.
class BoundedCall {
 public:
  explicit BoundedCall(uint64_t limit_ms)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()), limit_ms_(limit_ms) {
    g_main_context_push_thread_default(context_);
    timeout_ = g_timeout_source_new(static_cast<guint>(limit_ms));
    g_source_set_callback(timeout_, &BoundedCall::on_timeout, this, nullptr);
    g_source_attach(timeout_, context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() {
    g_source_destroy(timeout_);
    g_source_unref(timeout_);
    result_.reset();
    // libsecret's shared service object would keep its bus connection, and its subscriptions
    // to the service's signals on this context, for the life of the process: signals queued on
    // a context nobody runs any more, and a connection that stays closed after the session bus
    // restarts. Each call makes its own instead; what it leaves here is let go with it.
    secret_service_disconnect();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const noexcept { return cancellable_; }
  GAsyncReadyCallback callback() const noexcept { return &BoundedCall::on_done; }
  gpointer data() noexcept { return this; }

  // Runs the context until the step started last has completed (cancelled, at worst); its
  // result. Several steps share one call, and so its limit.
  ResultPtr wait() {
    while (!result_)
      g_main_context_iteration(context_, TRUE);
    return std::move(result_);
  }

  // The text of a failed call: the limit when it was cut off there.
  std::string error_text(const GError* error, const char* what) const {
    std::string text = what;
    text += ": ";
    if (timed_out_) {
      text += "the Secret Service did not answer within " + std::to_string(limit_ms_ / 1000) +
              " seconds";
    } else {
      text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
    }
    return text;
  }

 private:
  static void on_done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
  }
  static gboolean on_timeout(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timeout_ = nullptr;
  ResultPtr result_;
  uint64_t limit_ms_;
  bool timed_out_ = false;
};

SecretStoreError failure(std::string text) {
  return SecretStoreError{std::move(text)};
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The session bus connection libsecret shares. GLib would end the whole process when a shared
// bus connection closes (the session ending, the bus restarting); a library must not, so that
// is switched off before libsecret first uses it.
SecretStoreResult<ConnectionPtr> session_bus(BoundedCall& call, const char* what) {
  g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), call.callback(), call.data());
  GError* raw = nullptr;
  ConnectionPtr bus(g_bus_get_finish(call.wait().get(), &raw));
  ErrorPtr error(raw);
  if (!bus) return std::unexpected(failure(call.error_text(error.get(), what)));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

TablePtr attributes_of(const SecretEntry& entry) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>(kServiceAttribute),
                      const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>(kAccountAttribute),
                      const_cast<char*>(entry.account.c_str()));
  return table;
}

// A bus method with no side effect; its reply, or none when the bus would not answer.
VariantPtr ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const GVariantType* reply_type) {
  BoundedCall call(kSecretServiceProbeWaitMs);
  g_dbus_connection_call(bus, kBusName, kBusPath, kBusName, method, parameters, reply_type,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         static_cast<gint>(kSecretServiceProbeWaitMs), call.cancellable(),
                         call.callback(), call.data());
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(bus, call.wait().get(), &raw));
  ErrorPtr error(raw);
  return reply;
}

bool valid_attribute(std::string_view text) {
  return !text.empty() && text.find('\0') == std::string_view::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(const Environment& env) : env_(&env) {}

  std::string_view backend() const noexcept override { return kSecretServiceBackend; }

  bool available() override {
    if (session_bus_address(*env_).empty()) return false;
    ConnectionPtr bus;
    {
      BoundedCall call(kSecretServiceProbeWaitMs);
      auto connected = session_bus(call, "connect");
      if (!connected) return false;
      bus = std::move(*connected);
    }
    if (auto owned = ask_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsName),
                             G_VARIANT_TYPE("(b)"))) {
      gboolean has_owner = FALSE;
      g_variant_get(owned.get(), "(b)", &has_owner);
      if (has_owner) return true;
    }
    // Not running, but the bus starts it on the first call.
    auto names = ask_bus(bus.get(), "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return false;
    VariantPtr list(g_variant_get_child_value(names.get(), 0));
    gsize count = 0;
    const gchar** items = g_variant_get_strv(list.get(), &count);
    bool activatable = false;
    for (gsize i = 0; i < count && !activatable; ++i)
      activatable = ::strcmp(items[i], kSecretsName) == 0;
    g_free(items);
    return activatable;
  }

  SecretStoreResult<SecretEntry> entry(std::string_view service,
                                       std::string_view account) override {
    if (!valid_attribute(service)) return std::unexpected(failure("invalid service name"));
    if (!valid_attribute(account)) return std::unexpected(failure("invalid account name"));
    if (session_bus_address(*env_).empty()) return std::unexpected(failure(kNoSessionBus));
    return SecretEntry{std::string(service), std::string(account)};
  }

  SecretStoreResult<bool> read(const SecretEntry& entry, const SecretSink& sink) override {
    BoundedCall call(kSecretServiceWaitMs);
    auto bus = session_bus(call, "read");
    if (!bus) return std::unexpected(bus.error());
    TablePtr attributes = attributes_of(entry);
    secret_password_lookupv(&schema(), attributes.get(), call.cancellable(), call.callback(),
                            call.data());
    // Every lookup ends in a binary value; taking it so keeps it out of a text copy.
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_finish(call.wait().get(), &raw));
    ErrorPtr error(raw);
    if (error) return std::unexpected(failure(call.error_text(error.get(), "read")));
    if (!value) return false;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    sink(std::span(reinterpret_cast<const uint8_t*>(bytes), length));
    return true;
  }

  SecretStoreResult<void> store(const SecretEntry& entry,
                                std::span<const uint8_t> secret) override {
    BoundedCall call(kSecretServiceWaitMs);
    auto bus = session_bus(call, "store");
    if (!bus) return std::unexpected(bus.error());
    TablePtr attributes = attributes_of(entry);
    // libsecret copies the bytes into memory of its own; that copy is wiped after the call.
    ValuePtr value(
        secret_value_new(secret.empty() ? "" : reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), kContentType));
    const std::string label = entry.service + " " + entry.account;
    secret_password_storev_binary(&schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), call.cancellable(), call.callback(),
                                  call.data());
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_finish(call.wait().get(), &raw);
    ErrorPtr error(raw);
    if (!stored) return std::unexpected(failure(call.error_text(error.get(), "store")));
    return {};
  }

  SecretStoreResult<bool> remove(const SecretEntry& entry) override {
    BoundedCall call(kSecretServiceWaitMs);
    auto bus = session_bus(call, "delete");
    if (!bus) return std::unexpected(bus.error());
    TablePtr attributes = attributes_of(entry);
    secret_password_clearv(&schema(), attributes.get(), call.cancellable(), call.callback(),
                           call.data());
    GError* raw = nullptr;
    const gboolean removed = secret_password_clear_finish(call.wait().get(), &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(failure(call.error_text(error.get(), "delete")));
    return removed != FALSE;
  }

 private:
  const Environment* env_;
};

}  // namespace

std::string session_bus_address(const Environment& env) {
  if (auto address = env.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    return *address;
  }
  auto runtime = env.get("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return {};
  std::string socket = *runtime + "/bus";
  if (!is_socket(socket)) return {};
  return "unix:path=" + socket;
}

std::unique_ptr<SecretStore> secret_service_store(const Environment& env) {
  return std::make_unique<SecretServiceStore>(env);
}

}  // namespace tarnel::platform
