// Absolute and relative URL references for the HTTP seam: parsing, escaping and resolving the way
// the server's API and the proxy rules need them. The path and query are kept in their escaped
// (wire) form, so that an escaped "/" inside a path segment survives a round trip.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::net {

struct Url {
  std::string scheme;    // lower case, without ":"; empty for a relative reference
  std::string userinfo;  // escaped, without "@"
  std::string host;      // lower case; an IPv6 literal keeps its brackets
  std::string port;      // digits only; empty when the URL names none
  bool has_authority = false;
  std::string path;   // escaped
  std::string query;  // escaped, without "?"
  bool has_query = false;
  std::string fragment;  // escaped, without "#"
  bool has_fragment = false;

  // The host without IPv6 brackets.
  std::string Hostname() const;
  // The port, or the scheme's default ("80", "443") when none is given.
  std::string PortOrDefault() const;
  // host[:port] as a Host header writes it.
  std::string HostPort() const;
  // The path and query as a request line carries them ("/" for an empty path).
  std::string RequestURI() const;
  // The unescaped path (for messages; the escaped form stays authoritative).
  std::string DecodedPath() const;
  std::string String() const;
  // The URL without user information, query and fragment: safe to put into errors and logs,
  // since presigned storage URLs carry their credentials in the query.
  std::string Redacted() const;

  // RFC 3986 resolution of `ref` against this URL (dot segments removed).
  Url Resolve(const Url& ref) const;
};

// Parses an absolute URL or a relative reference. Fails on control characters, spaces, bad
// escapes and bad ports.
Result<Url> ParseUrl(std::string_view text);
// As ParseUrl, and the URL must be absolute http or https with a host.
Result<Url> ParseHttpUrl(std::string_view text);

// Escapes a text for use as one path segment: everything but unreserved characters and the
// sub-delimiters that are safe inside a segment is %-escaped, including "/", "?", ";" and ",".
// The segments "." and ".." are escaped too, so that a parameter can never climb the path.
std::string PathEscape(std::string_view s);
// Escapes a text for a query name or value in form style (space as "+").
std::string QueryEscape(std::string_view s);
// Decodes %-escapes; fails on a malformed escape.
Result<std::string> Unescape(std::string_view s);

// A URL as errors and logs may show it: without user information, query and fragment. Text that
// does not parse is cut the same way by its punctuation, so a malformed URL never reaches a log
// line whole (a presigned URL carries its signature in the query).
std::string RedactUrl(std::string_view text);
// A proxy address ("http://user:password@host:port", "host:port") as errors and logs may show
// it. A proxy address has no path, so everything up to its last "@" counts as credentials, also
// when a password with an unescaped "/", "?" or "#" keeps it from parsing.
std::string RedactProxy(std::string_view text);

}  // namespace tobrinel::net
