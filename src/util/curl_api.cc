#include "util/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace tarnwick::util {
namespace {

core::Result<const CurlApi*> load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return core::Error(::dlerror());
  static CurlApi api;
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn && missing.empty()) missing = name;
  };
  CURLcode (*globalInit)(long) = nullptr;
  bind(globalInit, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return core::Error("libcurl.so.4: no symbol " + missing);
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return core::Error("curl_global_init failed");
  return &api;
}

}  // namespace

const core::Result<const CurlApi*>& Curl() {
  static const core::Result<const CurlApi*> api = load();
  return api;
}

}  // namespace tarnwick::util
