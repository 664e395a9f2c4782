#include "client/plain_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>

#include "client/client.hpp"
#include "client/curl_setup.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace client {

namespace {

struct Collected {
  std::string& bytes;
  std::size_t limit;
  bool too_large = false;
  bool out_of_memory = false;
};

// Stops the transfer once the body would pass the limit, before memory
// runs short, however long the answer goes on. Called from inside the
// library: nothing may be thrown through it, so memory running out is noted
// and stops the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t len = size * count;
  if (len > c->limit - c->bytes.size()) {
    c->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    c->bytes.append(data, len);
  } catch (const std::bad_alloc&) {
    c->out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

struct HandleDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

PlainAnswer plain_get(const std::string& url, const std::vector<std::string>& header_lines, std::size_t limit) {
  global_init();
  // Once the library is set up, all that keeps a handle or a header list
  // from being made is memory running out.
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) throw std::bad_alloc();
  CURL* curl = handle.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : header_lines) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) throw std::bad_alloc();
    if (!headers) headers.reset(longer);  // the first line starts the list, the others join it
  }

  PlainAnswer answer;
  Collected collected{answer.body, limit};
  char message[CURL_ERROR_SIZE] = {0};
  set_option(curl, CURLOPT_URL, url.c_str());
  set_option(curl, CURLOPT_HTTPGET, 1L);
  set_option(curl, CURLOPT_HTTPHEADER, headers.get());
  set_option(curl, CURLOPT_WRITEFUNCTION, collect);
  set_option(curl, CURLOPT_WRITEDATA, &collected);
  set_option(curl, CURLOPT_ERRORBUFFER, message);
  set_option(curl, CURLOPT_NOSIGNAL, 1L);
  set_option(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  set_option(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set_option(curl, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
  // Redirects are followed like any ordinary client does; curl keeps the
  // Authorization header away from another host.
  set_option(curl, CURLOPT_FOLLOWLOCATION, 1L);
  set_option(curl, CURLOPT_MAXREDIRS, 10L);
  set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An address without a scheme is never guessed into plain http.
  set_option(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  set_option(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  const CurlCall transfer;
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  handle.reset();
  headers.reset();

  if (collected.too_large)
    throw zido::Error("the answer is larger than " + core::text::size_text(limit) +
                      ", the most this program reads into memory");
  // Memory that ran out inside the library, or as the answer was kept, is
  // no failed transfer.
  if (collected.out_of_memory || rc == CURLE_OUT_OF_MEMORY || (rc != CURLE_OK && transfer.ran_out()))
    throw std::bad_alloc();
  if (rc != CURLE_OK) {
    std::string cause = message[0] ? message : curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        cause = "DNS error: " + cause;
        break;
      case CURLE_COULDNT_CONNECT:
        cause = "connect error: " + cause;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        cause = "timed out: " + cause;
        break;
      default:
        break;
    }
    throw zido::Error(cause);
  }
  answer.status = static_cast<std::uint16_t>(status);
  return answer;
}

std::string reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace client
