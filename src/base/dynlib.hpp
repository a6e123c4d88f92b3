// RAII handle on a shared library opened at run time (dlopen / dlsym / dlclose).
//
// Graphics runtimes (OpenCL, Vulkan) are opened this way so the program starts and runs
// every other test on machines that do not have them installed.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

#include "base/error.hpp"

namespace pelmora {

class DynLib {
 public:
  DynLib() = default;
  DynLib(DynLib&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  DynLib& operator=(DynLib&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib() { reset(); }

  // Opens name (a file name searched the usual way, or a path) with every symbol bound
  // at once (RTLD_NOW), so a library with unresolved references fails here rather than
  // at some later call. The error's text is the dynamic loader's own message.
  static Result<DynLib> open(const std::string& name, int flags = RTLD_NOW | RTLD_LOCAL) {
    ::dlerror();  // clear any stale message
    void* h = ::dlopen(name.c_str(), flags);
    if (h == nullptr) {
      const char* msg = ::dlerror();
      return fail(msg != nullptr ? std::string(msg) : name + ": cannot open shared object");
    }
    DynLib lib;
    lib.handle_ = h;
    return lib;
  }

  // Gives up the handle without closing the library, which then stays loaded until the
  // process ends: for a runtime that still has work in flight.
  void keepLoaded() { handle_ = nullptr; }

  // The address of symbol, or nullptr when the library does not export it (or the
  // library is not open).
  void* symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    ::dlerror();
    return ::dlsym(handle_, name);
  }

  // The address of symbol, or the dynamic loader's message when it is missing.
  Result<void*> lookup(const char* name) const {
    if (handle_ == nullptr) return fail(std::string(name) + ": library not open");
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    if (p == nullptr) {
      const char* msg = ::dlerror();
      return fail(msg != nullptr ? std::string(msg) : std::string(name) + ": symbol not found");
    }
    return p;
  }

  // The symbol cast to a function pointer type: sym<decltype(&clGetPlatformIDs)>("...").
  template <class Fn>
  Fn sym(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  void reset() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace pelmora
