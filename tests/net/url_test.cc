#include "net/url.h"

#include <gtest/gtest.h>

namespace tobrinel::net {
namespace {

TEST(UrlTest, ParsesAndPrintsBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* out;
  } cases[] = {
      {"HTTPS://Example.COM:8443/a/b?c=d#f", "https", "example.com", "8443", "/a/b", "c=d",
       "https://example.com:8443/a/b?c=d#f"},
      {"http://127.0.0.1:1/", "http", "127.0.0.1", "1", "/", "", "http://127.0.0.1:1/"},
      {"http://[::1]:80/x", "http", "[::1]", "80", "/x", "", "http://[::1]:80/x"},
      {"http://h", "http", "h", "", "", "", "http://h"},
      {"http://u:p@h/p%2Fq", "http", "h", "", "/p%2Fq", "", "http://u:p@h/p%2Fq"},
      {"http://h/a b?q=a b", "http", "h", "", "/a%20b", "q=a%20b", "http://h/a%20b?q=a%20b"},
      {"./v1/device/", "", "", "", "./v1/device/", "", "./v1/device/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->String(), c.out);
  }
}

TEST(UrlTest, RefusesBrokenInput) {
  for (const char* in : {"http://h/\r\nX: y", "http://h:99999/", "http://h:8x/", "http://h/%zz",
                         "http://[::1/", "http://a b/"}) {
    EXPECT_FALSE(ParseUrl(in)) << in;
  }
  EXPECT_FALSE(ParseHttpUrl("ftp://h/"));
  EXPECT_FALSE(ParseHttpUrl("file:///etc/passwd"));
  EXPECT_FALSE(ParseHttpUrl("/relative"));
  EXPECT_TRUE(ParseHttpUrl("https://h/"));
}

TEST(UrlTest, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h/api/", "./v1/device/config/", "https://h/api/v1/device/config/"},
      {"https://h/", "./v1/device/config/", "https://h/v1/device/config/"},
      {"https://h/api/?k=v", "./v1/x/", "https://h/api/v1/x/"},
      {"https://h/a/b", "c", "https://h/a/c"},
      {"https://h/a/b/", "../c", "https://h/a/c"},
      {"https://h/a/b", "/abs?q=1", "https://h/abs?q=1"},
      {"https://h/a/b", "//other/x", "https://other/x"},
      {"https://h/a/b", "http://x/y/../z", "http://x/z"},
      {"https://h/a/b?q", "?r", "https://h/a/b?r"},
      // An escaped dot is data, not a path step.
      {"https://h/v1/", "./p/%2E%2E/", "https://h/v1/p/%2E%2E/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = ParseUrl(c.base);
    auto ref = ParseUrl(c.ref);
    ASSERT_TRUE(base && ref);
    EXPECT_EQ(base->Resolve(*ref).String(), c.want);
  }
}

TEST(UrlTest, Escaping) {
  EXPECT_EQ(PathEscape("abc-_.~"), "abc-_.~");
  EXPECT_EQ(PathEscape("a/b?c;d,e f"), "a%2Fb%3Fc%3Bd%2Ce%20f");
  EXPECT_EQ(PathEscape("$&+=:@"), "$&+=:@");
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape("..."), "...");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*Unescape("a%2Fb%20"), "a/b ");
  EXPECT_FALSE(Unescape("%4"));
}

TEST(UrlTest, RedactedDropsCredentialsAndQuery) {
  auto u = ParseUrl("https://user:pw@h:1/p?X-Amz-Signature=s#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "https://h:1/p");
  EXPECT_EQ(u->RequestURI(), "/p?X-Amz-Signature=s");
}

TEST(UrlTest, RedactionCutsTextThatDoesNotParseToo) {
  struct Case {
    const char* text;
    const char* url;    // RedactUrl
    const char* proxy;  // RedactProxy
  } cases[] = {
      {"https://u:pw@h:1/p?sig=s#f", "https://h:1/p", "https://h:1/p"},
      {"http://h:99999/k?X-Amz-Signature=s", "http://h:99999/k", "http://h:99999/k"},
      {"http://u:pw@h:bad/k?sig=s", "http://h:bad/k", "http://h:bad/k"},
      // A password with "/", "?" or "#" in it, unescaped.
      {"http://u:p/w@proxy:8080", "http://proxy:8080", "http://proxy:8080"},
      {"http://u:p?w@proxy:8080", "http://", "http://proxy:8080"},
      {"http://u:p#w@[::1", "http://", "http://[::1"},
      // Without a scheme, as proxy settings are often written.
      {"u:pw@proxy:3128", "proxy:3128", "proxy:3128"},
      {"proxy:3128", "proxy:3128", "proxy:3128"},
      {"/relative/path?sig=s", "/relative/path", "/relative/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.text), c.url) << c.text;
    EXPECT_EQ(RedactProxy(c.text), c.proxy) << c.text;
  }
}

}  // namespace
}  // namespace tobrinel::net
