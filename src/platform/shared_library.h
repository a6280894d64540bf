#pragma once

// A system library opened when a caller first needs it, not by the loader at every start of
// the process: the desktop's libraries (the Secret Service client with GLib, sd-bus) cost each
// start of the command more than most commands spend on their own work, and only the few
// that reach a bus use them.

#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace tarnel::platform {

class SharedLibrary {
 public:
  // Opens the library of this soname with every symbol bound at once; the failure's text
  // names the library and says why it could not be loaded. The library stays loaded for the
  // rest of the process: what was resolved from it may be called at any time.
  [[nodiscard]] static std::expected<SharedLibrary, std::string> open(const char* soname);

  // Sets fn to the function name of the library (or of the libraries it depends on); when
  // there is none, leaves fn null and appends name to missing.
  template <class Fn>
  void resolve(Fn*& fn, const char* name, std::string& missing) const {
    static_assert(sizeof(Fn*) == sizeof(void*));
    void* address = address_of(name);
    // dlsym hands functions out as object pointers; POSIX guarantees the two convert.
    std::memcpy(&fn, &address, sizeof fn);
    if (fn != nullptr) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }

  const std::string& soname() const noexcept { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* address_of(const char* name) const noexcept;

  void* handle_;
  std::string soname_;
};

// The text of a library that lacks functions the caller needs.
std::string missing_functions(const SharedLibrary& library, const std::string& missing);

}  // namespace tarnel::platform
