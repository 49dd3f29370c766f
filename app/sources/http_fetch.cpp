// Linux only: libcurl, loaded at run time.
#include "sources/http_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "runtime_library.h"

namespace {

// libcurl is loaded when a request is made rather than linked: with its TLS, HTTP/2 and proxy
// libraries it would cost every start of the program that never asks a server.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
};

struct CurlLibrary {
  Curl api;
  std::string error;  // why it could not be loaded; empty when it was
};

const CurlLibrary& curl_library() {
  static const CurlLibrary library = [] {
    CurlLibrary loaded;
    RuntimeLibrary library("libcurl.so.4", "the HTTP client library ");
    auto find = [&](auto& function, const char* name) { library.find(function, name); };
    Curl& c = loaded.api;
    find(c.global_init, "curl_global_init");
    find(c.easy_init, "curl_easy_init");
    find(c.easy_setopt, "curl_easy_setopt");
    find(c.easy_getinfo, "curl_easy_getinfo");
    find(c.easy_cleanup, "curl_easy_cleanup");
    find(c.easy_strerror, "curl_easy_strerror");
    find(c.slist_append, "curl_slist_append");
    find(c.slist_free_all, "curl_slist_free_all");
    find(c.multi_init, "curl_multi_init");
    find(c.multi_add_handle, "curl_multi_add_handle");
    find(c.multi_remove_handle, "curl_multi_remove_handle");
    find(c.multi_perform, "curl_multi_perform");
    find(c.multi_poll, "curl_multi_poll");
    find(c.multi_info_read, "curl_multi_info_read");
    find(c.multi_cleanup, "curl_multi_cleanup");
    loaded.error = library.error();
    if (loaded.error.empty() && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      loaded.error = "the HTTP client library could not be started";
    if (!loaded.error.empty()) loaded.api = Curl{};
    return loaded;
  }();
  return library;
}

size_t append_body(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

HttpFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpFailure::none;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailure::bad_url;
    default:
      return HttpFailure::unreachable;
  }
}

// Why a request failed, in words that say what to look at.
std::string failure_sentence(const Curl& c, CURLcode code, const char* detail) {
  std::string why = detail && *detail ? detail : c.easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer in time (" + why + ")";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return "the server's certificate could not be verified (" + why + ")";
    default:
      return why;
  }
}

struct Request {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char detail[CURL_ERROR_SIZE] = {};
};

}  // namespace

bool http_fetch_all(const HttpSettings& settings, std::vector<HttpExchange>& exchanges,
                    std::string& error) {
  const CurlLibrary& library = curl_library();
  if (!library.error.empty()) {
    error = library.error;
    return false;
  }
  const Curl& c = library.api;
  CURLM* multi = c.multi_init();
  if (!multi) {
    error = "the HTTP client could not be started";
    return false;
  }
  const long timeout_ms = long(settings.timeout_seconds * 1000);
  std::vector<Request> requests(exchanges.size());
  for (size_t i = 0; i < exchanges.size(); ++i) {
    HttpExchange& exchange = exchanges[i];
    Request& request = requests[i];
    request.easy = c.easy_init();
    if (!request.easy) {
      exchange.failure = HttpFailure::unreachable;
      exchange.error = "the HTTP client could not make a request";
      continue;
    }
    CURL* e = request.easy;
    c.easy_setopt(e, CURLOPT_URL, exchange.url.c_str());
    c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // on a worker thread: no SIGALRM for the resolver
    c.easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    c.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // what the library can decode
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
    c.easy_setopt(e, CURLOPT_WRITEDATA, &exchange.body);
    c.easy_setopt(e, CURLOPT_ERRORBUFFER, request.detail);
    c.easy_setopt(e, CURLOPT_USERAGENT, "vramtally/1.0");
    if (!settings.ca_file.empty()) c.easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
    if (!settings.bearer_token.empty()) {
      c.easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
      c.easy_setopt(e, CURLOPT_XOAUTH2_BEARER, settings.bearer_token.c_str());
    } else if (!settings.user.empty()) {
      c.easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      c.easy_setopt(e, CURLOPT_USERNAME, settings.user.c_str());
      c.easy_setopt(e, CURLOPT_PASSWORD, settings.password.c_str());
    }
    for (const std::string& header : settings.headers)
      request.headers = c.slist_append(request.headers, header.c_str());
    if (request.headers) c.easy_setopt(e, CURLOPT_HTTPHEADER, request.headers);
    c.multi_add_handle(multi, e);
  }
  for (int running = 1; running > 0;) {
    if (c.multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) c.multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  while (CURLMsg* message = c.multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].easy != message->easy_handle) continue;
      HttpExchange& exchange = exchanges[i];
      const CURLcode code = message->data.result;
      exchange.failure = failure_of(code);
      if (code == CURLE_OK)
        c.easy_getinfo(requests[i].easy, CURLINFO_RESPONSE_CODE, &exchange.status);
      else
        exchange.error = failure_sentence(c, code, requests[i].detail);
    }
  }
  for (Request& request : requests) {
    if (!request.easy) continue;
    c.multi_remove_handle(multi, request.easy);
    c.easy_cleanup(request.easy);
    if (request.headers) c.slist_free_all(request.headers);
  }
  c.multi_cleanup(multi);
  return true;
}
