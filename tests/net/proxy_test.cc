#include "net/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/select.h"
#include "testing/testing.h"

namespace tobrinel::net {
namespace {

Url U(const char* s) { return *ParseUrl(s); }

TEST(EnvProxyTest, ChoosesBySchemeAndHonoursNoProxy) {
  EnvProxyConfig cfg{"proxy.lan:3128", "https://secure.lan:443",
                     "internal.example, .corp.example, 10.0.0.0/8, 192.168.1.5, "
                     "ports.example:8443, [fd00::1], *.star.example"};
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://api.example/", "http://proxy.lan:3128"},
      {"https://api.example/", "https://secure.lan:443"},
      {"https://internal.example/", std::nullopt},
      {"https://a.internal.example/", std::nullopt},
      {"https://corp.example/", "https://secure.lan:443"},  // "." means subdomains only
      {"https://x.corp.example/", std::nullopt},
      {"https://10.20.30.40/", std::nullopt},
      {"https://11.0.0.1/", "https://secure.lan:443"},
      {"https://192.168.1.5:8443/", std::nullopt},
      {"https://ports.example:8443/", std::nullopt},
      {"https://ports.example/", "https://secure.lan:443"},
      {"https://[fd00::1]/", std::nullopt},
      {"https://a.star.example/", std::nullopt},
      {"https://notinternal.example/", "https://secure.lan:443"},
      {"http://localhost:8080/", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ProxyFromEnv(cfg, U(c.url));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(*ProxyFromEnv({"p:1", "p:2", "*"}, U("https://any/")), std::nullopt);
  EXPECT_EQ(*ProxyFromEnv({"", "", ""}, U("https://any/")), std::nullopt);
  EXPECT_FALSE(ProxyFromEnv({"http://", "", ""}, U("http://any/")));
}

// Variable names differ only in case, which Windows does not tell apart; each scheme uses one
// spelling here so that the test means the same on both targets.
TEST(EnvProxyTest, ReadsTheEnvironment) {
  testing::ScopedEnv a("HTTPS_PROXY", "upper:1");
  testing::ScopedEnv c("HTTP_PROXY", nullptr);
  testing::ScopedEnv d("http_proxy", "lower:2");
  testing::ScopedEnv e("NO_PROXY", nullptr);
  testing::ScopedEnv f("no_proxy", "skip.example");
  EnvProxyConfig cfg = EnvProxyFromEnvironment();
  EXPECT_EQ(cfg.https_proxy, "upper:1");
  EXPECT_EQ(cfg.http_proxy, "lower:2");
  EXPECT_EQ(cfg.no_proxy, "skip.example");
  Request req;
  req.url = "https://api.example/x";
  auto got = EnvProxy()->ForRequest(Context(), req);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "http://upper:1");
  req.url = "https://skip.example/x";
  EXPECT_EQ(*EnvProxy()->ForRequest(Context(), req), std::nullopt);
}

TEST(WindowsProxyRulesTest, PickProxyByScheme) {
  EXPECT_EQ(PickProxy("proxy:8080", "https"), "http://proxy:8080");
  EXPECT_EQ(PickProxy("http=h1:80;https=h2:443", "https"), "http://h2:443");
  EXPECT_EQ(PickProxy("http=h1:80;https=h2:443", "http"), "http://h1:80");
  EXPECT_EQ(PickProxy("ftp=f:21", "https"), std::nullopt);
  EXPECT_EQ(PickProxy("https=h2:443 fallback:3128", "http"), "http://fallback:3128");
  EXPECT_EQ(PickProxy("first:1; second:2", "https"), "http://first:1");
  EXPECT_EQ(PickProxy("", "https"), std::nullopt);
}

TEST(WindowsProxyRulesTest, BypassList) {
  const char* list = "<local>; *.corp.example;10.*; https://secure.example; ports.example:8443";
  struct Case {
    const char* url;
    bool bypass;
  } cases[] = {
      {"https://intranet/", true},       {"https://x.corp.example/", true},
      {"https://corp.example/", false},  {"https://10.1.2.3/", true},
      {"https://11.1.2.3/", false},      {"https://secure.example/", true},
      {"http://secure.example/", false}, {"https://ports.example:8443/", true},
      {"https://ports.example/", false}, {"https://X.CORP.EXAMPLE/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(BypassMatches(list, U(c.url)), c.bypass) << c.url;
}

TEST(WindowsProxyRulesTest, AutomaticConfigurationComesFirst) {
  int calls = 0;
  AutoProxyAnswer answer;
  bool fail = false;
  AutoProxyFn autoproxy = [&](const WindowsProxySettings&, const Url&) -> Result<AutoProxyAnswer> {
    ++calls;
    if (fail) return Fail(Error("ERROR_WINHTTP_AUTODETECTION_FAILED"));
    return answer;
  };
  WindowsProxySettings s;
  s.proxy = "static:8080";
  s.bypass = "<local>";
  Url api = U("https://api.example/v1/");

  // Only the configured proxy.
  EXPECT_EQ(ResolveWindowsProxy(s, api, autoproxy), "http://static:8080");
  EXPECT_EQ(ResolveWindowsProxy(s, U("https://intranet/"), autoproxy), std::nullopt);
  EXPECT_EQ(calls, 0);

  // The script's answer wins over the configured proxy, DIRECT included.
  s.auto_config_url = "http://wpad/proxy.pac";
  answer.proxy = "pac-proxy:3128";
  EXPECT_EQ(ResolveWindowsProxy(s, api, autoproxy), "http://pac-proxy:3128");
  answer.proxy.reset();
  EXPECT_EQ(ResolveWindowsProxy(s, api, autoproxy), std::nullopt);
  answer.proxy = "pac-proxy:3128";
  answer.bypass = "*.example";
  EXPECT_EQ(ResolveWindowsProxy(s, api, autoproxy), std::nullopt);

  // Failed discovery falls back to the configured proxy.
  fail = true;
  s.auto_config_url.clear();
  s.auto_detect = true;
  EXPECT_EQ(ResolveWindowsProxy(s, api, autoproxy), "http://static:8080");
  EXPECT_EQ(calls, 4);

  // Loopback never goes through a proxy and asks no script.
  EXPECT_EQ(ResolveWindowsProxy(s, U("http://127.0.0.1:9/"), autoproxy), std::nullopt);
  EXPECT_EQ(calls, 4);
}

TEST(ProxyTest, Loopback) {
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost.example", "128.0.0.1", "::2", "example"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// The OS's own lookup (the environment on Linux, the user's settings through WinHTTP on Windows)
// answers without error, and never sends loopback traffic to a proxy.
TEST(SystemProxyTest, AnswersFromTheSystemSettings) {
  testing::ScopedEnv a("HTTPS_PROXY", "http://proxy.invalid:3128");
  auto proxy = SystemProxy();
  Request req;
  req.url = "https://api.example/v1/device/config/";
  auto external = proxy->ForRequest(Context(), req);
  ASSERT_TRUE(external) << external.error();
#ifdef _WIN32
  // The environment is not a Windows proxy setting, and the test profile has none.
  EXPECT_EQ(*external, std::nullopt);
#else
  EXPECT_EQ(*external, "http://proxy.invalid:3128");
#endif
  req.url = "http://127.0.0.1:8080/x";
  auto local = proxy->ForRequest(Context(), req);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, std::nullopt);
  req.url = "not a url";
  EXPECT_FALSE(proxy->ForRequest(Context(), req));
}

// Automatic discovery may hang on the network; the request that waits for it ends with its own
// Context, and a lookup nobody waits for any more is skipped.
TEST(WindowsStyleProxyTest, DiscoveryThatHangsEndsWithTheRequestsContext) {
  Event release;
  std::atomic<int> runs{0};
  auto proxy = WindowsStyleProxy(
      [] {
        WindowsProxySettings s;
        s.auto_detect = true;
        s.proxy = "static:8080";
        return s;
      },
      [&](const WindowsProxySettings&, const Url&) -> Result<AutoProxyAnswer> {
        ++runs;
        (void)Wait(Context(), release);
        return AutoProxyAnswer{"pac:3128", ""};
      });
  Request req;
  req.url = "https://api.example/v1/";
  auto ask = [&](const Context& ctx) {
    return std::async(std::launch::async, [&, ctx] { return proxy->ForRequest(ctx, req); });
  };

  auto [first_ctx, cancel_first] = WithCancel(Context());
  auto first = ask(first_ctx);
  EXPECT_TRUE(testing::WaitFor([&] { return runs == 1; }));
  auto [second_ctx, cancel_second] = WithCancel(Context());
  auto second = ask(second_ctx);  // queued behind the first lookup
  EXPECT_TRUE(testing::WaitFor([&] { return second_ctx.Done().Subscribers() > 0; }));
  cancel_first();
  cancel_second();
  for (auto* f : {&first, &second}) {
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error();
  }

  release.Fire();
  auto third = proxy->ForRequest(Context(), req);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, "http://pac:3128");
  EXPECT_EQ(runs, 2);  // the second lookup was given up before it ran
}

}  // namespace
}  // namespace tobrinel::net
