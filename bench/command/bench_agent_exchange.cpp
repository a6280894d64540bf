// What one call to the session agent costs a command, client and agent together: the C
// interface's agent calls against an agent of their own, with the library the command loads.
// The library is $TARNEL_BENCH_LIBRARY, else the one built beside this program, so that two
// builds are compared by alternating runs of this program with each; this program is also the
// agent the library starts (run as "__agent", with the same library).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

struct Buffer {
  uint8_t* ptr;
  size_t len;
};

struct Library {
  bool (*serve)();
  bool (*start)();
  bool (*stop)();
  bool (*put)(const uint8_t*, size_t, const uint8_t*, size_t);
  Buffer (*get)(const uint8_t*, size_t);
  Buffer (*list)();
  void (*free_buffer)(uint8_t*, size_t);
  const char* (*last_error)();
};

const char* library_path() {
  const char* chosen = std::getenv("TARNEL_BENCH_LIBRARY");
  return chosen != nullptr ? chosen : TARNEL_BENCH_DEFAULT_LIBRARY;
}

template <class F>
void bind(void* handle, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(handle, name));
  if (f == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", library_path(), name);
    std::exit(1);
  }
}

const Library& library() {
  static const Library lib = [] {
    void* handle = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", library_path(), dlerror());
      std::exit(1);
    }
    Library l{};
    bind(handle, "vault_agent_serve", l.serve);
    bind(handle, "vault_agent_start", l.start);
    bind(handle, "vault_agent_stop", l.stop);
    bind(handle, "vault_agent_put", l.put);
    bind(handle, "vault_agent_get", l.get);
    bind(handle, "vault_agent_list", l.list);
    bind(handle, "buffer_free", l.free_buffer);
    bind(handle, "buffer_last_error", l.last_error);
    return l;
  }();
  return lib;
}

constexpr uint8_t kId[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x46, 0x97,
                             0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
constexpr uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// An agent directory of this run's own, and an agent in it holding one key.
void set_up() {
  static const bool ready = [] {
    char templ[] = "/tmp/tarnel-bench-agent-XXXXXX";
    const char* dir = ::mkdtemp(templ);
    if (dir == nullptr) std::exit(1);
    const std::string root(dir);
    setenv("TARNEL_SESSION_AGENT_DIR", (root + "/agent").c_str(), 1);
    setenv("TARNEL_SESSION_AGENT_LOG", (root + "/agent.log").c_str(), 1);
    static std::string* removed = new std::string(root);
    std::atexit([] {
      // The agent notes its end in its log after it answered, making the directory again if
      // it is gone: the directory is removed once that line is there.
      if (library().stop()) {
        const std::string log = *removed + "/agent.log";
        for (int i = 0; i < 300; ++i) {
          std::ifstream in(log);
          const std::string text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
          if (text.find("agent stopped") != std::string::npos) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      std::error_code ignored;
      std::filesystem::remove_all(*removed, ignored);
    });
    if (!library().start() || !library().put(kId, sizeof kId, kKey, sizeof kKey)) {
      std::fprintf(stderr, "no agent with %s: %s\n", library_path(), library().last_error());
      std::exit(1);
    }
    return true;
  }();
  (void)ready;
}

void BM_AgentGetHit(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    Buffer key = library().get(kId, sizeof kId);
    if (key.len != sizeof kKey) state.SkipWithError("the key was not found");
    library().free_buffer(key.ptr, key.len);
  }
}
BENCHMARK(BM_AgentGetHit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AgentGetMiss(benchmark::State& state) {
  set_up();
  static constexpr uint8_t kOther[16] = {0xff, 0xff, 0xff, 0xff};
  for (auto _ : state) {
    Buffer key = library().get(kOther, sizeof kOther);
    if (key.len != 0) state.SkipWithError("a key was found");
    library().free_buffer(key.ptr, key.len);
  }
}
BENCHMARK(BM_AgentGetMiss)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AgentPut(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    if (!library().put(kId, sizeof kId, kKey, sizeof kKey)) {
      state.SkipWithError("the put failed");
    }
  }
}
BENCHMARK(BM_AgentPut)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AgentList(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    Buffer listed = library().list();
    if (listed.len == 0) state.SkipWithError("nothing was listed");
    library().free_buffer(listed.ptr, listed.len);
  }
}
BENCHMARK(BM_AgentList)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The agent the library starts is this program again.
  if (argc == 2 && std::strcmp(argv[1], "__agent") == 0) return library().serve() ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
