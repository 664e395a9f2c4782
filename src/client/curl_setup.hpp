#pragma once
// Setting up a libcurl request with every step's result looked at: a request
// never goes out without a limit, a body or a header it was meant to carry.

#include <curl/curl.h>

#include "client/client.hpp"

namespace client {

// libcurl's allocations that found no memory so far, over every thread
// (the library resolves names on a thread of its own).
unsigned long curl_allocation_failures() noexcept;

// One call into libcurl, told apart from memory running out inside it: the
// library reports some failed allocations as something else (a URL it could
// not render as "malformed"), and some not at all (a handle reset to half
// its defaults).
class CurlCall {
 public:
  CurlCall() noexcept : before_(curl_allocation_failures()) {}
  // Whether one of libcurl's allocations found no memory since.
  bool ran_out() const noexcept { return curl_allocation_failures() != before_; }

 private:
  unsigned long before_;
};

// Sets one option, through require_option.
template <typename T>
void set_option(CURL* curl, CURLoption option, T value) {
  require_option(curl_easy_setopt(curl, option, value), option);
}

}  // namespace client
