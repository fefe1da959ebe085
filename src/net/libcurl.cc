#include "net/libcurl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace dashlift::net {
namespace {

// The name Debian's libcurl4 package installs (the ABI of curl 7 and 8).
constexpr char kLibrary[] = "libcurl.so.4";

template <typename F>
bool Bind(void* lib, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(::dlsym(lib, name));
  if (*out == nullptr && missing->empty()) *missing = name;
  return *out != nullptr;
}

StatusOr<const Curl*> Load() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Status::Error(std::string("cannot load ") + kLibrary + " (install libcurl4): " +
                         (why != nullptr ? why : "unknown error"));
  }
  static Curl curl;
  std::string missing;
  Bind(lib, "curl_global_init", &curl.global_init, &missing);
  Bind(lib, "curl_easy_init", &curl.easy_init, &missing);
  Bind(lib, "curl_easy_setopt", &curl.easy_setopt, &missing);
  Bind(lib, "curl_easy_perform", &curl.easy_perform, &missing);
  Bind(lib, "curl_easy_getinfo", &curl.easy_getinfo, &missing);
  Bind(lib, "curl_easy_cleanup", &curl.easy_cleanup, &missing);
  Bind(lib, "curl_easy_strerror", &curl.easy_strerror, &missing);
  Bind(lib, "curl_slist_append", &curl.slist_append, &missing);
  Bind(lib, "curl_slist_free_all", &curl.slist_free_all, &missing);
  Bind(lib, "curl_url", &curl.url, &missing);
  Bind(lib, "curl_url_set", &curl.url_set, &missing);
  Bind(lib, "curl_url_get", &curl.url_get, &missing);
  Bind(lib, "curl_url_cleanup", &curl.url_cleanup, &missing);
  Bind(lib, "curl_free", &curl.free, &missing);
  if (!missing.empty()) {
    return Status::Error(std::string(kLibrary) + " has no " + missing + " (libcurl 7.62 or later is needed)");
  }
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Status::Error(std::string("cannot initialise ") + kLibrary);
  }
  return &curl;
}

}  // namespace

StatusOr<const Curl*> LoadCurl() {
  static std::once_flag once;
  static StatusOr<const Curl*> loaded = Status::Error("not loaded");
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

}  // namespace dashlift::net
