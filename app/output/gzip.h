// gzip bodies for HTTP answers, through zlib, which is loaded the first time one is made so
// that a program that never serves a compressed answer does not load it.
#pragma once

#include <cstddef>
#include <string>

// Whether an Accept-Encoding header's value takes gzip: "gzip" or "x-gzip" (or "*") without a
// zero q-value. A null or empty value takes none.
bool accepts_gzip(const char* accept_encoding);

// `size` bytes of `data` as one gzip member in `out`. False with a sentence when zlib cannot
// be loaded or fails.
bool gzip_bytes(const char* data, size_t size, std::string& out, std::string& error);
