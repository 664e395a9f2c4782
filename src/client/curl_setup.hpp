#pragma once
// Setting up a libcurl request with every step's result looked at: a request
// never goes out without a limit, a body or a header it was meant to carry.

#include <curl/curl.h>

#include "client/client.hpp"

namespace client {

// Sets one option, through require_option.
template <typename T>
void set_option(CURL* curl, CURLoption option, T value) {
  require_option(curl_easy_setopt(curl, option, value), option);
}

}  // namespace client
