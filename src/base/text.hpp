// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

std::string lower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);

// Splits at every occurrence of `sep`; empty pieces are kept ("a,,b" gives 3 pieces, "" gives 1).
std::vector<std::string_view> split(std::string_view s, char sep);

// An ordinary signed decimal integer: optional sign, then digits (leading zeros allowed).
// Nothing else, no white space; values outside int64 fail.
std::optional<std::int64_t> parseInt(std::string_view s);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lower-case hexadecimal digits of the bytes.
std::string hex(const unsigned char* data, std::size_t n);

// Standard Base64 (RFC 4648, "+" and "/", padded with "=").
std::string base64(const unsigned char* data, std::size_t n);

// Whether `a` and `b` hold the same bytes, in a time that depends on their lengths only:
// every byte is looked at and none decides a branch, so a secret compared here cannot be
// found byte by byte from how long a refusal takes. The lengths themselves are not secret.
bool equalConstantTime(std::string_view a, std::string_view b);

// Percent-decoding of a URL path or query component. `plusSpace` turns "+" into a space
// (query values). Fails on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusSpace);

}  // namespace text
