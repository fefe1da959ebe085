// libcurl, loaded the first time a command talks to a server. Linked in, it
// brings some thirty shared libraries that every start would map and
// relocate (about 14 ms and 500 page faults), though most runs only convert
// files.
#ifndef DASHLIFT_NET_LIBCURL_H_
#define DASHLIFT_NET_LIBCURL_H_

#include <curl/curl.h>

#include "base/status.h"

namespace dashlift::net {

// The libcurl entry points the client uses.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, loaded and globally initialised once per process; or why it
// could not be loaded.
StatusOr<const Curl*> LoadCurl();

}  // namespace dashlift::net

#endif  // DASHLIFT_NET_LIBCURL_H_
