/*
 * Opens the shared libcurl at run time and fills the curlApi table by symbol name. The first
 * curlLoad call runs load, which opens the library, binds each symbol and then initialises
 * libcurl; the outcome, good or bad, is kept for the life of the process. A failure is therefore
 * not retried, and later callers get the same error text.
 */
#include <dlfcn.h>

#include <cstring>

#include "service/curlapi.h"

namespace zt {
namespace {

struct loadedCurl {
  curlApi api{};
  std::string error;
  bool ok = false;
};

// dlsym hands out object pointers; copying the bits is the portable way to a function pointer.
template <typename F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = std::string("libcurl lacks ") + name;
    return false;
  }
  std::memcpy(&slot, &sym, sizeof slot);
  return true;
}

loadedCurl load() {
  loadedCurl out;
  // Never closed: handles and callbacks may outlive any one caller.
  void* lib = dlopen(ZT_LIBCURL_NAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    out.error = std::string("cannot open " ZT_LIBCURL_NAME ": ") + (why ? why : "unknown error");
    return out;
  }
  decltype(&curl_global_init) globalInit = nullptr;
  auto& a = out.api;
  // The && chain stops at the first missing symbol, leaving its name in out.error and later slots
  // null; such a table is never handed out, because curlLoad checks ok.
  out.ok = bind(lib, "curl_global_init", globalInit, out.error) && bind(lib, "curl_easy_init", a.easyInit, out.error) &&
           bind(lib, "curl_easy_setopt", a.easySetopt, out.error) &&
           bind(lib, "curl_easy_perform", a.easyPerform, out.error) &&
           bind(lib, "curl_easy_getinfo", a.easyGetinfo, out.error) &&
           bind(lib, "curl_easy_cleanup", a.easyCleanup, out.error) &&
           bind(lib, "curl_easy_strerror", a.easyStrerror, out.error) &&
           bind(lib, "curl_slist_append", a.slistAppend, out.error) &&
           bind(lib, "curl_slist_free_all", a.slistFreeAll, out.error) && bind(lib, "curl_url", a.url, out.error) &&
           bind(lib, "curl_url_set", a.urlSet, out.error) && bind(lib, "curl_url_get", a.urlGet, out.error) &&
           bind(lib, "curl_url_cleanup", a.urlCleanup, out.error) && bind(lib, "curl_free", a.freeText, out.error);
  if (out.ok && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.ok = false;
    out.error = "libcurl could not be initialised";
  }
  return out;
}

}  // namespace

const curlApi* curlLoad(std::string* error) {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it.
  static const loadedCurl loaded = load();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace zt
