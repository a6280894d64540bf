// The platform secret store over the Secret Service, through libsecret: one item of our own
// schema per service and account, in the default collection.

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string.h>
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret_store.h"
#include "platform/shared_library.h"
#include "tarnel_api/model/utf8.h"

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

// The libsecret and GLib functions used here, from libsecret opened at the first call that
// reaches a session bus: most starts of the program never do, and loading libsecret with gio,
// gobject and glib costs each start more than its work. Its handle finds the functions of
// the GLib libraries it depends on as well as its own.
struct SecretApi {
  decltype(&::g_bus_get) bus_get;
  decltype(&::g_bus_get_finish) bus_get_finish;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_dbus_connection_call) dbus_connection_call;
  decltype(&::g_dbus_connection_call_finish) dbus_connection_call_finish;
  decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close;
  decltype(&::g_error_free) error_free;
  decltype(&::g_free) free;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_new) hash_table_new;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_main_context_iteration) main_context_iteration;
  decltype(&::g_main_context_new) main_context_new;
  decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
  decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
  decltype(&::g_main_context_unref) main_context_unref;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_source_attach) source_attach;
  decltype(&::g_source_destroy) source_destroy;
  decltype(&::g_source_set_callback) source_set_callback;
  decltype(&::g_source_unref) source_unref;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_timeout_source_new) timeout_source_new;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_get_child_value) variant_get_child_value;
  decltype(&::g_variant_get_strv) variant_get_strv;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::secret_password_clear_finish) secret_password_clear_finish;
  decltype(&::secret_password_clearv) secret_password_clearv;
  decltype(&::secret_password_lookup_binary_finish) secret_password_lookup_binary_finish;
  decltype(&::secret_password_lookupv) secret_password_lookupv;
  decltype(&::secret_password_store_finish) secret_password_store_finish;
  decltype(&::secret_password_storev_binary) secret_password_storev_binary;
  decltype(&::secret_service_disconnect) secret_service_disconnect;
  decltype(&::secret_value_get) secret_value_get;
  decltype(&::secret_value_new) secret_value_new;
  decltype(&::secret_value_unref) secret_value_unref;
};

std::expected<SecretApi, std::string> load_secret_api() {
  auto library = SharedLibrary::open("libsecret-1.so.0");
  if (!library) return std::unexpected(library.error());
  SecretApi api{};
  std::string missing;
#define TAKE(member, name) library->resolve(api.member, #name, missing)
  TAKE(bus_get, g_bus_get);
  TAKE(bus_get_finish, g_bus_get_finish);
  TAKE(cancellable_cancel, g_cancellable_cancel);
  TAKE(cancellable_new, g_cancellable_new);
  TAKE(dbus_connection_call, g_dbus_connection_call);
  TAKE(dbus_connection_call_finish, g_dbus_connection_call_finish);
  TAKE(dbus_connection_set_exit_on_close, g_dbus_connection_set_exit_on_close);
  TAKE(error_free, g_error_free);
  TAKE(free, g_free);
  TAKE(hash_table_insert, g_hash_table_insert);
  TAKE(hash_table_new, g_hash_table_new);
  TAKE(hash_table_unref, g_hash_table_unref);
  TAKE(main_context_iteration, g_main_context_iteration);
  TAKE(main_context_new, g_main_context_new);
  TAKE(main_context_pop_thread_default, g_main_context_pop_thread_default);
  TAKE(main_context_push_thread_default, g_main_context_push_thread_default);
  TAKE(main_context_unref, g_main_context_unref);
  TAKE(object_ref, g_object_ref);
  TAKE(object_unref, g_object_unref);
  TAKE(source_attach, g_source_attach);
  TAKE(source_destroy, g_source_destroy);
  TAKE(source_set_callback, g_source_set_callback);
  TAKE(source_unref, g_source_unref);
  TAKE(str_equal, g_str_equal);
  TAKE(str_hash, g_str_hash);
  TAKE(timeout_source_new, g_timeout_source_new);
  TAKE(variant_get, g_variant_get);
  TAKE(variant_get_child_value, g_variant_get_child_value);
  TAKE(variant_get_strv, g_variant_get_strv);
  TAKE(variant_new, g_variant_new);
  TAKE(variant_unref, g_variant_unref);
  TAKE(secret_password_clear_finish, secret_password_clear_finish);
  TAKE(secret_password_clearv, secret_password_clearv);
  TAKE(secret_password_lookup_binary_finish, secret_password_lookup_binary_finish);
  TAKE(secret_password_lookupv, secret_password_lookupv);
  TAKE(secret_password_store_finish, secret_password_store_finish);
  TAKE(secret_password_storev_binary, secret_password_storev_binary);
  TAKE(secret_service_disconnect, secret_service_disconnect);
  TAKE(secret_value_get, secret_value_get);
  TAKE(secret_value_new, secret_value_new);
  TAKE(secret_value_unref, secret_value_unref);
#undef TAKE
  if (!missing.empty()) return std::unexpected(missing_functions(*library, missing));
  return api;
}

const std::expected<SecretApi, std::string>& secret_library() {
  static const std::expected<SecretApi, std::string> api = load_secret_api();
  return api;
}

// Only reached once an entry point has found the library loaded.
const SecretApi& gl() noexcept {
  return *secret_library();
}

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
  void operator()(GError* e) const noexcept { gl().error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { gl().object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const noexcept { gl().hash_table_unref(table); }
};
struct VariantUnref {
  void operator()(GVariant* v) const noexcept { gl().variant_unref(v); }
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
    const gchar* bytes = gl().secret_value_get(value, &length);
    // The value's memory was allocated writable; only the accessor is const.
    if (bytes != nullptr && length > 0) ::explicit_bzero(const_cast<gchar*>(bytes), length);
    gl().secret_value_unref(value);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueWipeUnref>;

// One asynchronous call run to its end on a main context of its own, so that it neither needs
// nor disturbs any loop of the host's, and cancelled when it outlasts its limit: a Secret
// Service that hangs, or a prompt nobody answers, costs at most that long.
class BoundedCall {
 public:
  explicit BoundedCall(uint64_t limit_ms)
      : context_(gl().main_context_new()),
        cancellable_(gl().cancellable_new()),
        limit_ms_(limit_ms) {
    gl().main_context_push_thread_default(context_);
    timeout_ = gl().timeout_source_new(static_cast<guint>(limit_ms));
    gl().source_set_callback(timeout_, &BoundedCall::on_timeout, this, nullptr);
    gl().source_attach(timeout_, context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() {
    gl().source_destroy(timeout_);
    gl().source_unref(timeout_);
    result_.reset();
    // libsecret's shared service object would keep its bus connection, and its subscriptions
    // to the service's signals on this context, for the life of the process: signals queued on
    // a context nobody runs any more, and a connection that stays closed after the session bus
    // restarts. Each call makes its own instead; what it leaves here is let go with it.
    gl().secret_service_disconnect();
    while (gl().main_context_iteration(context_, FALSE)) {
    }
    gl().main_context_pop_thread_default(context_);
    gl().main_context_unref(context_);
    gl().object_unref(cancellable_);
  }

  GCancellable* cancellable() const noexcept { return cancellable_; }
  GAsyncReadyCallback callback() const noexcept { return &BoundedCall::on_done; }
  gpointer data() noexcept { return this; }

  // Runs the context until the step started last has completed (cancelled, at worst); its
  // result. Several steps share one call, and so its limit.
  ResultPtr wait() {
    while (!result_)
      gl().main_context_iteration(context_, TRUE);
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
    static_cast<BoundedCall*>(self)->result_.reset(
        static_cast<GAsyncResult*>(gl().object_ref(result)));
  }
  static gboolean on_timeout(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    gl().cancellable_cancel(call->cancellable_);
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
  gl().bus_get(G_BUS_TYPE_SESSION, call.cancellable(), call.callback(), call.data());
  GError* raw = nullptr;
  ConnectionPtr bus(gl().bus_get_finish(call.wait().get(), &raw));
  ErrorPtr error(raw);
  if (!bus) return std::unexpected(failure(call.error_text(error.get(), what)));
  gl().dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

TablePtr attributes_of(const SecretEntry& entry) {
  TablePtr table(gl().hash_table_new(gl().str_hash, gl().str_equal));
  gl().hash_table_insert(table.get(), const_cast<char*>(kServiceAttribute),
                         const_cast<char*>(entry.service.c_str()));
  gl().hash_table_insert(table.get(), const_cast<char*>(kAccountAttribute),
                         const_cast<char*>(entry.account.c_str()));
  return table;
}

// A bus method with no side effect; its reply, or none when the bus would not answer.
VariantPtr ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const GVariantType* reply_type) {
  BoundedCall call(kSecretServiceProbeWaitMs);
  gl().dbus_connection_call(bus, kBusName, kBusPath, kBusName, method, parameters, reply_type,
                            G_DBUS_CALL_FLAGS_NO_AUTO_START,
                            static_cast<gint>(kSecretServiceProbeWaitMs), call.cancellable(),
                            call.callback(), call.data());
  GError* raw = nullptr;
  VariantPtr reply(gl().dbus_connection_call_finish(bus, call.wait().get(), &raw));
  ErrorPtr error(raw);
  return reply;
}

// A GVariant type string as the type it spells, as G_VARIANT_TYPE does without its debug check
// (a call into GLib).
const GVariantType* reply_type(const char* type_string) noexcept {
  return reinterpret_cast<const GVariantType*>(type_string);
}

bool valid_attribute(std::string_view text) {
  return !text.empty() && text.find('\0') == std::string_view::npos;
}

// Strict, as the store's own check is: no overlong forms, no surrogates, nothing past
// U+10FFFF. Checked here so that a bad name is refused before any library is loaded.
bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const model::Utf8Char c = model::decode_utf8(text, i);
    if (c.scalar == model::kInvalidScalar) return false;
    i += c.length;
  }
  return true;
}

// Why the library cannot be used, or nothing when it can.
std::optional<SecretStoreError> library_failure() {
  const auto& library = secret_library();
  if (library) return std::nullopt;
  return SecretStoreError{library.error()};
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(const Environment& env) : env_(&env) {}

  std::string_view backend() const noexcept override { return kSecretServiceBackend; }

  bool available() override {
    if (session_bus_address(*env_).empty() || library_failure()) return false;
    ConnectionPtr bus;
    {
      BoundedCall call(kSecretServiceProbeWaitMs);
      auto connected = session_bus(call, "connect");
      if (!connected) return false;
      bus = std::move(*connected);
    }
    if (auto owned = ask_bus(bus.get(), "NameHasOwner", gl().variant_new("(s)", kSecretsName),
                             reply_type("(b)"))) {
      gboolean has_owner = FALSE;
      gl().variant_get(owned.get(), "(b)", &has_owner);
      if (has_owner) return true;
    }
    // Not running, but the bus starts it on the first call.
    auto names = ask_bus(bus.get(), "ListActivatableNames", nullptr, reply_type("(as)"));
    if (!names) return false;
    VariantPtr list(gl().variant_get_child_value(names.get(), 0));
    gsize count = 0;
    const gchar** items = gl().variant_get_strv(list.get(), &count);
    bool activatable = false;
    for (gsize i = 0; i < count && !activatable; ++i)
      activatable = ::strcmp(items[i], kSecretsName) == 0;
    gl().free(items);
    return activatable;
  }

  SecretStoreResult<SecretEntry> entry(std::string_view service,
                                       std::string_view account) override {
    if (!valid_attribute(service) || !valid_utf8(service)) {
      return std::unexpected(failure("invalid service name"));
    }
    if (!valid_attribute(account) || !valid_utf8(account)) {
      return std::unexpected(failure("invalid account name"));
    }
    // Without a bus nothing is loaded: the store is out of reach.
    if (session_bus_address(*env_).empty()) return std::unexpected(failure(kNoSessionBus));
    if (auto missing = library_failure()) return std::unexpected(std::move(*missing));
    return SecretEntry{std::string(service), std::string(account)};
  }

  SecretStoreResult<bool> read(const SecretEntry& entry, const SecretSink& sink) override {
    if (auto missing = library_failure()) return std::unexpected(std::move(*missing));
    BoundedCall call(kSecretServiceWaitMs);
    auto bus = session_bus(call, "read");
    if (!bus) return std::unexpected(bus.error());
    TablePtr attributes = attributes_of(entry);
    gl().secret_password_lookupv(&schema(), attributes.get(), call.cancellable(), call.callback(),
                                 call.data());
    // Every lookup ends in a binary value; taking it so keeps it out of a text copy.
    GError* raw = nullptr;
    ValuePtr value(gl().secret_password_lookup_binary_finish(call.wait().get(), &raw));
    ErrorPtr error(raw);
    if (error) return std::unexpected(failure(call.error_text(error.get(), "read")));
    if (!value) return false;
    gsize length = 0;
    const gchar* bytes = gl().secret_value_get(value.get(), &length);
    sink(std::span(reinterpret_cast<const uint8_t*>(bytes), length));
    return true;
  }

  SecretStoreResult<void> store(const SecretEntry& entry,
                                std::span<const uint8_t> secret) override {
    if (auto missing = library_failure()) return std::unexpected(std::move(*missing));
    BoundedCall call(kSecretServiceWaitMs);
    auto bus = session_bus(call, "store");
    if (!bus) return std::unexpected(bus.error());
    TablePtr attributes = attributes_of(entry);
    // libsecret copies the bytes into memory of its own; that copy is wiped after the call.
    ValuePtr value(
        gl().secret_value_new(secret.empty() ? "" : reinterpret_cast<const gchar*>(secret.data()),
                              static_cast<gssize>(secret.size()), kContentType));
    const std::string label = entry.service + " " + entry.account;
    gl().secret_password_storev_binary(&schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), call.cancellable(),
                                       call.callback(), call.data());
    GError* raw = nullptr;
    const gboolean stored = gl().secret_password_store_finish(call.wait().get(), &raw);
    ErrorPtr error(raw);
    if (!stored) return std::unexpected(failure(call.error_text(error.get(), "store")));
    return {};
  }

  SecretStoreResult<bool> remove(const SecretEntry& entry) override {
    if (auto missing = library_failure()) return std::unexpected(std::move(*missing));
    BoundedCall call(kSecretServiceWaitMs);
    auto bus = session_bus(call, "delete");
    if (!bus) return std::unexpected(bus.error());
    TablePtr attributes = attributes_of(entry);
    gl().secret_password_clearv(&schema(), attributes.get(), call.cancellable(), call.callback(),
                                call.data());
    GError* raw = nullptr;
    const gboolean removed = gl().secret_password_clear_finish(call.wait().get(), &raw);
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
