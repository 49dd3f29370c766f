// GET requests over libcurl, several at once, for the fleet's server. The library is loaded when
// the first request is made, so a program that never asks a server never loads it (nor the TLS
// libraries it brings).
#pragma once

#include <string>
#include <vector>

// How every request of a run reaches the server: its credentials (read from their files by the
// caller), the CA to verify it with, extra headers, and the time each request may take.
struct HttpSettings {
  std::string bearer_token;
  std::string user, password;        // basic authentication where `user` is not empty
  std::string ca_file;               // empty: the system's certificates
  std::vector<std::string> headers;  // "Name: value"
  double timeout_seconds = 5;
};

// Why a request got no answer: none did, the server could not be reached (or did not answer in
// time, or its certificate was not trusted), or the URL cannot be asked at all.
enum class HttpFailure { none, unreachable, bad_url };

struct HttpExchange {
  std::string url;
  long status = 0;  // the HTTP status of the answer; 0 without one
  std::string body;
  HttpFailure failure = HttpFailure::none;
  std::string error;  // why there is no answer, as a sentence
};

// Sends every request at once and waits for all of them (each within the time limit). False with
// a sentence when the library could not be loaded; each exchange says how it went.
bool http_fetch_all(const HttpSettings& settings, std::vector<HttpExchange>& exchanges,
                    std::string& error);
