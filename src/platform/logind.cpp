// The sleep service over systemd-logind: "sleep" delay inhibitors around the PrepareForSleep
// signal and "idle" block inhibitors, through libsystemd's sd-bus.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <expected>
#include <string>
#include <system_error>
#include <thread>

#include "platform/shared_library.h"
#include "platform/sleep.h"

namespace tarnel::platform {

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "tarnel";
constexpr const char* kSleepReason = "Clearing cached keys before sleep";
// A logind that does not answer must not hold a registration (and the agent's serving thread)
// for sd-bus's default of 25 seconds.
constexpr uint64_t kCallTimeoutUs = 5'000'000;
constexpr uint64_t kPingTimeoutUs = 2'000'000;

// The sd-bus functions used here, from libsystemd opened at the first connection: only the
// agent watches sleep, and every other start of the program would pay for loading it.
struct SdBus {
  decltype(&::sd_bus_add_match) bus_add_match;
  decltype(&::sd_bus_call) bus_call;
  decltype(&::sd_bus_error_free) bus_error_free;
  decltype(&::sd_bus_error_is_set) bus_error_is_set;
  decltype(&::sd_bus_flush_close_unref) bus_flush_close_unref;
  decltype(&::sd_bus_get_events) bus_get_events;
  decltype(&::sd_bus_get_fd) bus_get_fd;
  decltype(&::sd_bus_get_timeout) bus_get_timeout;
  decltype(&::sd_bus_match_signal) bus_match_signal;
  decltype(&::sd_bus_message_append) bus_message_append;
  decltype(&::sd_bus_message_new_method_call) bus_message_new_method_call;
  decltype(&::sd_bus_message_read) bus_message_read;
  decltype(&::sd_bus_message_unref) bus_message_unref;
  decltype(&::sd_bus_new) bus_new;
  decltype(&::sd_bus_process) bus_process;
  decltype(&::sd_bus_set_address) bus_set_address;
  decltype(&::sd_bus_set_bus_client) bus_set_bus_client;
  decltype(&::sd_bus_slot_unref) bus_slot_unref;
  decltype(&::sd_bus_start) bus_start;
};

std::expected<SdBus, std::string> load_sd_bus() {
  auto library = SharedLibrary::open("libsystemd.so.0");
  if (!library) return std::unexpected(library.error());
  SdBus api{};
  std::string missing;
#define TAKE(member, name) library->resolve(api.member, #name, missing)
  TAKE(bus_add_match, sd_bus_add_match);
  TAKE(bus_call, sd_bus_call);
  TAKE(bus_error_free, sd_bus_error_free);
  TAKE(bus_error_is_set, sd_bus_error_is_set);
  TAKE(bus_flush_close_unref, sd_bus_flush_close_unref);
  TAKE(bus_get_events, sd_bus_get_events);
  TAKE(bus_get_fd, sd_bus_get_fd);
  TAKE(bus_get_timeout, sd_bus_get_timeout);
  TAKE(bus_match_signal, sd_bus_match_signal);
  TAKE(bus_message_append, sd_bus_message_append);
  TAKE(bus_message_new_method_call, sd_bus_message_new_method_call);
  TAKE(bus_message_read, sd_bus_message_read);
  TAKE(bus_message_unref, sd_bus_message_unref);
  TAKE(bus_new, sd_bus_new);
  TAKE(bus_process, sd_bus_process);
  TAKE(bus_set_address, sd_bus_set_address);
  TAKE(bus_set_bus_client, sd_bus_set_bus_client);
  TAKE(bus_slot_unref, sd_bus_slot_unref);
  TAKE(bus_start, sd_bus_start);
#undef TAKE
  if (!missing.empty()) return std::unexpected(missing_functions(*library, missing));
  return api;
}

const std::expected<SdBus, std::string>& sd_bus_library() {
  static const std::expected<SdBus, std::string> api = load_sd_bus();
  return api;
}

// Only reached once connect has found the library loaded.
const SdBus& sd() noexcept {
  return *sd_bus_library();
}

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd().bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd().bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd().bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusCallError {
 public:
  BusCallError() = default;
  BusCallError(const BusCallError&) = delete;
  BusCallError& operator=(const BusCallError&) = delete;
  ~BusCallError() { sd().bus_error_free(&error_); }
  sd_bus_error* get() noexcept { return &error_; }

 private:
  sd_bus_error error_{};  // SD_BUS_ERROR_NULL, which C++ cannot spell
};

SleepError os_error(int err, std::string what) {
  char buffer[256];
  what += ": ";
  what += ::strerror_r(err, buffer, sizeof buffer);
  return {err, std::move(what)};
}

// r is the failed call's negative error number; a D-Bus error reply says more than it.
SleepError call_error(int r, BusCallError& error, std::string what) {
  const sd_bus_error* e = error.get();
  if (!sd().bus_error_is_set(e)) return os_error(-r, std::move(what));
  what += ": ";
  what += e->name;
  if (e->message != nullptr) {
    what += ": ";
    what += e->message;
  }
  return {-r, std::move(what)};
}

SleepResult<Bus> connect(const std::string& address) {
  if (const auto& library = sd_bus_library(); !library) {
    return std::unexpected(SleepError{ELIBACC, library.error()});
  }
  sd_bus* raw = nullptr;
  int r = sd().bus_new(&raw);
  if (r < 0) return std::unexpected(os_error(-r, "cannot set up a system bus connection"));
  Bus bus(raw);
  r = sd().bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd().bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd().bus_start(raw);
  if (r < 0) return std::unexpected(os_error(-r, "cannot connect to the system bus at " + address));
  return bus;
}

// A call of member on logind's manager, with args appended by append.
template <class Append>
SleepResult<Message> call_manager(sd_bus* bus, const char* interface, const char* member,
                                  uint64_t timeout_us, std::string_view what, Append append) {
  sd_bus_message* raw = nullptr;
  int r = sd().bus_message_new_method_call(bus, &raw, kLogind, kLogindPath, interface, member);
  if (r < 0) return std::unexpected(os_error(-r, std::string(what)));
  Message call(raw);
  r = append(raw);
  if (r < 0) return std::unexpected(os_error(-r, std::string(what)));
  BusCallError error;
  sd_bus_message* reply = nullptr;
  r = sd().bus_call(bus, raw, timeout_us, error.get(), &reply);
  if (r < 0) return std::unexpected(call_error(r, error, std::string(what)));
  return Message(reply);
}

// Takes an inhibitor of what in mode; logind holds it while the descriptor it hands back stays
// open.
SleepResult<UniqueFd> inhibit(sd_bus* bus, const char* what, std::string_view why,
                              const char* mode) {
  const std::string why_text(why);
  const std::string failure = std::string("logind refused the ") + what + " inhibitor";
  auto reply =
      call_manager(bus, kManager, "Inhibit", kCallTimeoutUs, failure, [&](sd_bus_message* m) {
        return sd().bus_message_append(m, "ssss", what, kWho, why_text.c_str(), mode);
      });
  if (!reply) return std::unexpected(std::move(reply.error()));
  int borrowed = -1;
  const int r = sd().bus_message_read(reply->get(), "h", &borrowed);
  if (r < 0) return std::unexpected(os_error(-r, failure));
  // The reply owns its descriptor and closes it with the message.
  const int fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(os_error(errno, failure));
  return UniqueFd(fd);
}

uint64_t monotonic_us() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Who owns logind's name changes when logind restarts; the delay inhibitor dies with the old
// logind and must be taken again from the new one, or the next sleep would not wait.
constexpr const char* kOwnerChangedMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

// Watches PrepareForSleep on its own connection and thread. The signal handler only queues the
// event; the thread acts on it outside sd-bus's dispatch, where it may make calls of its own.
class LogindWatch final : public SleepWatch {
 public:
  LogindWatch(Bus bus, SleepHandler handler) : bus_(std::move(bus)), handler_(std::move(handler)) {}
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  ~LogindWatch() override {
    if (thread_.joinable()) {
      stopping_.store(true, std::memory_order_relaxed);
      const uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  SleepResult<void> start() {
    sd_bus_slot* slot = nullptr;
    int r = sd().bus_match_signal(bus_.get(), &slot, kLogind, kLogindPath, kManager,
                                  "PrepareForSleep", &LogindWatch::on_prepare_for_sleep, this);
    if (r < 0) return std::unexpected(os_error(-r, "cannot subscribe to logind's sleep signal"));
    match_.reset(slot);
    r = sd().bus_add_match(bus_.get(), &slot, kOwnerChangedMatch, &LogindWatch::on_owner_changed,
                           this);
    if (r < 0) return std::unexpected(os_error(-r, "cannot follow logind's bus name"));
    owner_match_.reset(slot);
    auto delay = inhibit(bus_.get(), "sleep", kSleepReason, "delay");
    if (!delay) return std::unexpected(std::move(delay.error()));
    delay_ = std::move(*delay);
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) return std::unexpected(os_error(errno, "cannot start the sleep watcher"));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(os_error(e.code().value(), "cannot start the sleep watcher thread"));
    } catch (...) {
      return std::unexpected(os_error(ENOMEM, "cannot start the sleep watcher thread"));
    }
    return {};
  }

 private:
  enum class Event : uint8_t { WillSleep, PoweredOn, LogindStarted };

  void queue(Event event) noexcept {
    try {
      events_.push_back(event);
    } catch (...) {
      // Out of memory: this notice is lost, as a signal the bus dropped would be.
    }
  }

  static int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindWatch*>(userdata);
    int sleeping = 0;
    if (sd().bus_message_read(m, "b", &sleeping) < 0) return 0;
    self->queue(sleeping != 0 ? Event::WillSleep : Event::PoweredOn);
    return 0;
  }

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindWatch*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd().bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (new_owner != nullptr && new_owner[0] != '\0') self->queue(Event::LogindStarted);
    return 0;
  }

  void run() {
    // The kernel keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), "tarnel-sleep");
    while (!stopping_.load(std::memory_order_relaxed)) {
      const int r = sd().bus_process(bus_.get(), nullptr);
      // The bus went away: sleep goes unhandled from here on, as with no logind at all.
      if (r < 0) break;
      if (!events_.empty()) {
        const Event event = events_.front();
        events_.pop_front();
        switch (event) {
          case Event::WillSleep:
            will_sleep();
            break;
          case Event::PoweredOn:
            powered_on();
            break;
          case Event::LogindStarted:
            logind_started();
            break;
        }
        continue;
      }
      if (r > 0) continue;
      if (!wait()) break;
    }
    delay_.reset();
  }

  void will_sleep() {
    call_handler(SleepEvent::WillSleep);
    // Only now may the machine go to sleep.
    delay_.reset();
  }

  void powered_on() {
    if (!delay_) {
      // Without it the next sleep does not wait for the handler; the one after tries again.
      if (auto delay = inhibit(bus_.get(), "sleep", kSleepReason, "delay")) {
        delay_ = std::move(*delay);
      }
    }
    call_handler(SleepEvent::PoweredOn);
  }

  void logind_started() {
    // The old logind's hold went with it; the new one knows nothing of ours.
    delay_.reset();
    if (auto delay = inhibit(bus_.get(), "sleep", kSleepReason, "delay")) {
      delay_ = std::move(*delay);
    }
  }

  void call_handler(SleepEvent event) noexcept {
    if (poisoned_) return;
    try {
      handler_(event);
    } catch (...) {
      poisoned_ = true;
    }
  }

  // Waits for the bus or the stop request; false when the wait itself failed or stop came.
  bool wait() {
    const int fd = sd().bus_get_fd(bus_.get());
    const int events = sd().bus_get_events(bus_.get());
    if (fd < 0 || events < 0) return false;
    uint64_t until = UINT64_MAX;
    int timeout_ms = -1;
    if (sd().bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
      const uint64_t now = monotonic_us();
      const uint64_t left_ms = until > now ? (until - now + 999) / 1000 : 0;
      timeout_ms = static_cast<int>(std::min<uint64_t>(left_ms, INT32_MAX));
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {stop_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR;
    return (fds[1].revents & POLLIN) == 0;
  }

  Bus bus_;
  Slot match_;
  Slot owner_match_;
  SleepHandler handler_;
  UniqueFd delay_;
  UniqueFd stop_;
  std::deque<Event> events_;
  bool poisoned_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class LogindSleepService final : public SleepService {
 public:
  explicit LogindSleepService(std::string address) : address_(std::move(address)) {}

  bool available() override {
    auto bus = connect(address_);
    if (!bus) return false;
    auto pong = call_manager(bus->get(), "org.freedesktop.DBus.Peer", "Ping", kPingTimeoutUs,
                             "logind does not answer", [](sd_bus_message*) { return 0; });
    return pong.has_value();
  }

  SleepResult<Inhibitor> inhibit_idle(std::string_view reason) override {
    // D-Bus strings end at a NUL; a reason cut short there would be a different reason.
    if (reason.find('\0') != std::string_view::npos) {
      return std::unexpected(SleepError{EINVAL, "string contains NUL byte"});
    }
    auto bus = connect(address_);
    if (!bus) return std::unexpected(std::move(bus.error()));
    auto fd = inhibit(bus->get(), "idle", reason, "block");
    if (!fd) return std::unexpected(std::move(fd.error()));
    return Inhibitor(std::move(*fd));
  }

  SleepResult<std::unique_ptr<SleepWatch>> watch_sleep(SleepHandler handler) override {
    auto bus = connect(address_);
    if (!bus) return std::unexpected(std::move(bus.error()));
    auto watch = std::make_unique<LogindWatch>(std::move(*bus), std::move(handler));
    if (auto started = watch->start(); !started) return std::unexpected(started.error());
    return watch;
  }

 private:
  std::string address_;
};

}  // namespace

std::unique_ptr<SleepService> logind_sleep_service(const Environment& env) {
  auto address = env.get("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || address->empty()) address = kDefaultSystemBus;
  return std::make_unique<LogindSleepService>(std::move(*address));
}

}  // namespace tarnel::platform
