// The uploader against a small service of the test's own on loopback, for the storage answers the
// devserver never gives: URLs close to their expiry, and a 200 without an ETag.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "api/transport.h"
#include "harness.h"
#include "testing/http_server.h"

namespace tobrinel::upload {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::UploadTest;

// Creates one upload of `parts` parts, presigns URLs that expire `expires_in` after the fake
// clock's now, and takes parts with or without an ETag. Remembers every request.
class FakeService {
 public:
  // server_ is the last member, so it is built after the lock, the lists and the settings that
  // Handle uses, and destroyed before them. Moved further up, it could call Handle on members that
  // do not exist yet or no longer do.
  FakeService(Clock& clock, std::int64_t part_size, std::int64_t parts)
      : clock_(clock),
        part_size_(part_size),
        parts_(parts),
        server_([this](::tobrinel::testing::Exchange& ex) { Handle(ex); }) {}

  // Handle reads this and the two settings below without taking mu_, so a test sets them before it
  // starts a delivery.
  Duration expires_in = 15min;
  bool etag = true;
  // Where the presigned URLs point: this service's own storage unless set.
  std::string store_base;

  std::string Url() const { return server_.Url(); }
  // Returns a copy made under mu_, because Handle may be appending another request at the same
  // moment.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  // Chooses the answer by path alone. Every request is noted before it is answered, the ones that
  // end in 404 too, so a call the test did not expect shows up in Seen().
  void Handle(::tobrinel::testing::Exchange& ex) {
    const auto& req = ex.request;
    std::string path = req.Path();
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(req.method + " " + path);
      // The announced length goes in front of the bytes that arrived, so one string checks both:
      // "2:kl" is a header of 2 and the body "kl".
      if (req.method == "PUT") bodies_.push_back(req.Header("Content-Length") + ":" + req.body);
    }
    auto json = [&](int status, const Json& j) {
      ex.response.status = status;
      ex.response.headers = {{"Content-Type", "application/json"}};
      ex.response.body = j.dump();
    };
    if (path == "/v1/device/uploads/") {
      json(201,
           {{"key", "k"}, {"part_count", parts_}, {"part_size", part_size_}, {"upload_id", "u1"}});
    } else if (path == "/v1/device/uploads/u1/parts/") {
      // Answers with one URL per number asked for, in the order asked. The expiry counts from the
      // moment of this answer, so asking again while the clock stands still gives the same short
      // life: at 20s the second URL is no better than the first.
      Json parts = Json::array();
      const Json asked = Json::parse(req.body);
      for (const auto& n : asked["part_numbers"]) {
        parts.push_back({{"expires_at", api::FormatTime(clock_.Now() + expires_in)},
                         {"part_number", n},
                         {"url", (store_base.empty() ? Url() : store_base) + "/store/" +
                                     std::to_string(n.get<int>())}});
      }
      json(200, {{"parts", parts}});
    } else if (path.rfind("/store/", 0) == 0) {
      // substr(7) cuts off "/store/", so a PUT to /store/1 gets the ETag "e1", with the quotes as
      // part of the value.
      if (etag) ex.response.headers = {{"ETag", "\"e" + path.substr(7) + "\""}};
    } else if (path == "/v1/device/uploads/u1/complete/") {
      json(200, {{"key", "k"}, {"size", 1}});
    } else {
      ex.response.status = 404;
    }
  }

  Clock& clock_;
  std::int64_t part_size_;
  std::int64_t parts_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> bodies_;
  ::tobrinel::testing::HttpServer server_;
};

// prefix + n. (Written out because GCC 12 at -O3 warns wrongly about "literal" + std::to_string.)
std::string Numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// The agent's HTTP client with made-up https hosts routed to a plain loopback server, so that the
// uploader believes it talks to the service and the storage over https. The answers carry the
// URL that was asked for.
class RoutingClient final : public net::HttpClient {
 public:
  RoutingClient(std::shared_ptr<net::HttpClient> next, std::string to)
      : next_(std::move(next)), to_(std::move(to)) {}
  Result<net::Response> Do(const Context& ctx, const net::Request& req) override {
    net::Request routed = req;
    // The match is made on req.url and not on the rewritten copy, so at most one host is replaced,
    // and a storage URL ending in /store/1 becomes to_ + "/store/1". A URL with another scheme or
    // host goes on unchanged.
    for (std::string_view from : {"https://service.test", "https://storage.test"}) {
      if (req.url.rfind(from, 0) == 0) routed.url = to_ + req.url.substr(from.size());
    }
    auto rsp = next_->Do(ctx, routed);
    if (rsp) rsp->url = req.url;
    return rsp;
  }

 private:
  std::shared_ptr<net::HttpClient> next_;
  std::string to_;
};

class StorageTest : public UploadTest {
 protected:
  std::shared_ptr<api::ClientWithResponses> Api(const FakeService& s) {
    auto c = api::NewAPIClient(s.Url(), http_, "token");
    EXPECT_TRUE(c) << c.error();
    return std::make_shared<api::ClientWithResponses>(std::move(*c));
  }
  // Runs the stored item through the handler on the calling thread, so it returns when the
  // delivery has ended. A test that must move the clock during the delivery has to call it from
  // another thread. The given ctx covers the delivery but not the lookup, whose error is returned
  // as it is.
  Error Deliver(FakeService& s, std::int64_t id, const Context& ctx = Context()) {
    auto got = box_->Get(Context(), id);
    if (!got) return got.error();
    return up_->Handler(Api(s))(ctx, got->first);
  }
};

// At 40s the first URL is used; at 20s it is asked for once more before any PUT. The second URL
// also has 20s left and is used all the same, so the replacement happens once and cannot loop on a
// service whose URLs are all short-lived.
TEST_F(StorageTest, AURLCloseToItsExpiryIsReplacedBeforeThePut) {
  struct Case {
    Duration expires_in;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {40s,
       {"POST /v1/device/uploads/", "POST /v1/device/uploads/u1/parts/", "PUT /store/1",
        "POST /v1/device/uploads/u1/complete/"}},
      {20s,
       {"POST /v1/device/uploads/", "POST /v1/device/uploads/u1/parts/",
        "POST /v1/device/uploads/u1/parts/", "PUT /store/1",
        "POST /v1/device/uploads/u1/complete/"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.count());
    FakeService s(clock_, 4, 1);
    s.expires_in = c.expires_in;
    // A new file name per case keeps the items apart: the derived key is made of purpose, hash and
    // path, so the same name with the same bytes would give back the item of the case before.
    auto id = up_->Enqueue(Context(), Request{WriteFile(Numbered("f", ++n), "abc"), "run", "", "",
                                              std::nullopt, "", 0});
    ASSERT_TRUE(id) << id.error();
    Error err = Deliver(s, *id);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(s.Seen(), c.seen);
  }
}

// Twelve bytes in parts of five make 5 + 5 + 2, and ten make exactly two, with no empty third part
// after them. An empty file still needs one part, since otherwise there would be nothing to
// complete.
TEST_F(StorageTest, PartsCarryExactlyTheirBytesAndAnEmptyFileOneEmptyPut) {
  struct Case {
    std::string content;
    std::int64_t part_size;
    std::int64_t parts;
    std::vector<std::string> bodies;  // "Content-Length:bytes"
  };
  const Case cases[] = {
      {"", 5, 1, {"0:"}},
      {"abcdefghijkl", 5, 3, {"5:abcde", "5:fghij", "2:kl"}},
      {"abcdefghij", 5, 2, {"5:abcde", "5:fghij"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    FakeService s(clock_, c.part_size, c.parts);
    auto id = up_->Enqueue(Context(), Request{WriteFile(Numbered("g", ++n), c.content), "run", "",
                                              "", std::nullopt, "", 0});
    ASSERT_TRUE(id) << id.error();
    EXPECT_FALSE(Deliver(s, *id));
    // The lists are compared in order of arrival, so this also requires the parts to go out in
    // ascending order.
    EXPECT_EQ(s.Bodies(), c.bodies);
  }
}

TEST_F(StorageTest, A200WithoutAnETagFailsTheAttempt) {
  NewUploader(Tuning{1, 0s, 0, 0s});
  FakeService s(clock_, 4, 1);
  s.etag = false;
  auto id =
      up_->Enqueue(Context(), Request{WriteFile("a", "abc"), "run", "", "", std::nullopt, "", 0});
  ASSERT_TRUE(id);
  auto [ctx, cancel] = WithCancel(Context());
  // The delivery blocks on the fake clock, so it needs its own thread while the test advances the
  // time. ctx is a structured binding, which a C++17 lambda cannot capture directly; the
  // init-capture copies it.
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return Deliver(s, *id, ctx); });
  // The one attempt's failure is followed by its wait, as every failed attempt is.
  ASSERT_TRUE(
      ::tobrinel::testing::WaitFor([&] { return !logs_->Find("part upload failed").empty(); }));
  // The timer must exist before the clock moves. An Advance made too early would pass unnoticed,
  // and result.get() would wait for good.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  Error err = result.get();
  const std::string missing =
      "upload: storage returned no ETag (is the bucket's CORS/expose-headers config missing ETag?)";
  // The returned error names the part in front of the cause, while the log record checked below
  // holds the bare cause.
  EXPECT_EQ(err.Text(), "upload: part 1: " + missing);
  auto failed = logs_->Find("part upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<Error>(testing::AttrOf(failed[0], "err")).Text(), missing);
  cancel();
}

// A plan must cover the three bytes of "abc" with no part to spare. Two parts of 1 hold just 2
// bytes, and with parts of 2 the third would start at byte 4, past the end. Three parts of 1, or
// two of 2 with a short last one, fit.
TEST_F(StorageTest, APlanThatDoesNotFitTheFileIsRefusedBeforeAnyPart) {
  struct Case {
    std::int64_t part_size;
    std::int64_t parts;
    std::string err;  // "" when the plan fits "abc"
  };
  const Case cases[] = {
      {4, std::int64_t{1} << 40, "1099511627776 parts (at most 10000)"},
      {1, 2, "2 parts of 1 bytes for 3 bytes"},
      {2, 3, "3 parts of 2 bytes for 3 bytes"},
      {0, 1, "part size 0 and part count 1 do not make an upload"},
      {1, 3, ""},
      {2, 2, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    FakeService s(clock_, c.part_size, c.parts);
    auto id = up_->Enqueue(Context(), Request{WriteFile(Numbered("p", ++n), "abc"), "run", "", "",
                                              std::nullopt, "", 0});
    ASSERT_TRUE(id) << id.error();
    Error err = Deliver(s, *id);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err;
      continue;
    }
    EXPECT_EQ(err.Text(), "upload: invalid initiate response: " + c.err);
    // The refusal is not permanent, so the item stays open to another attempt. As nothing of the
    // plan was stored, that attempt begins with a new create request.
    EXPECT_FALSE(outbox::IsPermanent(err));
    EXPECT_EQ(s.Seen(), std::vector<std::string>{"POST /v1/device/uploads/"});
    auto progress = up_->Progress(Context(), *id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->parts, 0) << "nothing of the plan is stored";
  }
}

TEST_F(StorageTest, AStoredPlanThatDoesNotFitIsDroppedAndAskedAnew) {
  FakeService s(clock_, 4, 1);
  auto id =
      up_->Enqueue(Context(), Request{WriteFile("a", "abc"), "run", "", "", std::nullopt, "", 0});
  ASSERT_TRUE(id) << id.error();
  // As a hostile answer to an older version left it: every start would fail on it.
  ASSERT_TRUE(box_->DB().Exec(Context(),
                              "INSERT INTO uploads (item_id, upload_id, key, part_size, "
                              "part_count) VALUES (?, 'old', 'k', 1, ?)",
                              {*id, std::int64_t{1} << 40}));
  // One delivery both drops the bad row and finishes the upload; it does not fail first and leave
  // the new plan to a later attempt.
  Error err = Deliver(s, *id);
  EXPECT_FALSE(err) << err;
  // The calls are those of a fresh upload. None of them mentions "old", so the dropped plan is not
  // aborted on the server.
  EXPECT_EQ(s.Seen(), (std::vector<std::string>{"POST /v1/device/uploads/",
                                                "POST /v1/device/uploads/u1/parts/", "PUT /store/1",
                                                "POST /v1/device/uploads/u1/complete/"}));
  auto dropped = logs_->Find("dropping a stored upload plan that does not fit the file");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(std::get<std::string>(testing::AttrOf(dropped[0], "upload_id")), "old");
}

// An https service may hand out https storage URLs and no others, so plain http is refused there.
// An http service may use http, as the fake does, but a file URL is refused even then.
TEST_F(StorageTest, PartsGoOnlyToHttpsWhenTheServiceIsHttps) {
  struct Case {
    std::string service;  // "" for the fake's own http URL
    std::string store;    // "" for the fake's own http URL
    bool put;
  };
  const Case cases[] = {
      {"https://service.test", "", false},
      {"https://service.test", "https://storage.test", true},
      {"https://service.test", "ftp://storage.test", false},
      {"", "", true},
      {"", "file://", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.store);
    FakeService s(clock_, 4, 1);
    s.store_base = c.store;
    // The API client and the uploader get the same routing client, because both meet the made-up
    // hosts: the first for the service, the second for the PUT. That is why the test builds its
    // own uploader.
    auto routed = std::make_shared<RoutingClient>(http_, s.Url());
    auto client = api::NewAPIClient(c.service.empty() ? s.Url() : c.service, routed, "token");
    ASSERT_TRUE(client) << client.error();
    auto api = std::make_shared<api::ClientWithResponses>(std::move(*client));
    auto up =
        Uploader::New(*box_, routed, log::Logger(logs_, &clock_), Tuning{1, 0s, 0, 0s}, clock_);
    ASSERT_TRUE(up) << up.error();
    auto id = (*up)->Enqueue(Context(), Request{WriteFile(Numbered("h", ++n), "abc"), "run", "", "",
                                                std::nullopt, "", 0});
    ASSERT_TRUE(id) << id.error();
    auto got = box_->Get(Context(), *id);
    ASSERT_TRUE(got);
    Error err = (*up)->Handler(api)(Context(), got->first);
    auto seen = s.Seen();
    // Looks at what reached the storage and not just at the error, so a PUT that was sent and then
    // reported as refused would fail the test.
    const bool put = std::find(seen.begin(), seen.end(), "PUT /store/1") != seen.end();
    EXPECT_EQ(put, c.put);
    EXPECT_EQ(!err, c.put) << err;
    if (!c.put) {
      EXPECT_NE(err.Text().find("upload: presigned URL for part 1 ("), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace tobrinel::upload
