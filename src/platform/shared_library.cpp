#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace tarnel::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  // RTLD_NOW: a library that lacks a symbol of its own fails here, not at some later call;
  // RTLD_LOCAL: its symbols do not join the process's global scope.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load ") + soname + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle, soname);
}

void* SharedLibrary::address_of(const char* name) const noexcept {
  return ::dlsym(handle_, name);
}

std::string missing_functions(const SharedLibrary& library, const std::string& missing) {
  return library.soname() + " lacks " + missing;
}

}  // namespace tarnel::platform
