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
  // Whether a transfer that ended with `rc` met memory running out: also
  // when it reports success, since some of the library's copies (a part of
  // the URL) it takes for absent when they cannot be made, and it then sends
  // another request than the one asked for, whose answer is not this one's.
  bool ran_out(CURLcode rc) const noexcept { return rc == CURLE_OUT_OF_MEMORY || ran_out(); }

 private:
  unsigned long before_;
};

// Sets one option, through require_option.
template <typename T>
void set_option(CURL* curl, CURLoption option, T value) {
  require_option(curl_easy_setopt(curl, option, value), option);
}

}  // namespace client
