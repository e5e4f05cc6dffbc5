// libcurl's entry points, reached through one table. Where libcurl is a shared library (Linux, macOS) it is
// opened at the first call rather than at start: with its dependency chain (GnuTLS, Kerberos, LDAP,
// p11-kit...) it is about a third of an idle backend's resident memory, and a backend that waits for its
// client needs none of it. Windows links it statically.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zt {

// Each slot has the type of the function it stands for, whatever libcurl version declares it.
struct curlApi {
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_url) url;
  decltype(&curl_url_set) urlSet;
  decltype(&curl_url_get) urlGet;
  decltype(&curl_url_cleanup) urlCleanup;
  decltype(&curl_free) freeText;
};

// The table, with libcurl's global state initialised once. nullptr when the library cannot be opened;
// `error` (when given) then says why. Safe to call from any thread.
const curlApi* curlLoad(std::string* error = nullptr);

}  // namespace zt
