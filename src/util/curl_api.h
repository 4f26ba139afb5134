// libcurl, opened on the first outbound request rather than linked: Debian's
// libcurl brings a dozen libraries with it (GnuTLS, Kerberos, LDAP, SSH,
// RTMP...), about 5 MiB of resident pages in a daemon that may never run a
// DNS task. Loaded once, never unloaded; callable from any thread.
#pragma once

#include <curl/curl.h>

#include "core/result.h"

namespace tarnwick::util {

struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library's entry points, initialised; or why it could not be loaded
// ("libcurl.so.4: cannot open shared object file: ...").
const core::Result<const CurlApi*>& Curl();

}  // namespace tarnwick::util
