/*
 * Fills the curlApi table with the addresses of the linked libcurl functions, once, at the first
 * curlLoad call.
 */
#include "service/curlapi.h"

namespace zt {
namespace {

curlApi makeTable() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Positional: the order must match curlApi's slots.
  return curlApi{&curl_easy_init,    &curl_easy_setopt,   &curl_easy_perform, &curl_easy_getinfo,
                 &curl_easy_cleanup, &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all,
                 &curl_url,          &curl_url_set,       &curl_url_get,      &curl_url_cleanup,
                 &curl_free};
}

}  // namespace

const curlApi* curlLoad(std::string*) {
  static const curlApi table = makeTable();
  return &table;
}

}  // namespace zt
