// The uploader against a small service of the test's own on loopback, for the storage answers the
// devserver never gives: URLs close to their expiry, and a 200 without an ETag.
#include <gtest/gtest.h>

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
  FakeService(Clock& clock, std::int64_t part_size, std::int64_t parts)
      : clock_(clock),
        part_size_(part_size),
        parts_(parts),
        server_([this](::tobrinel::testing::Exchange& ex) { Handle(ex); }) {}

  Duration expires_in = 15min;
  bool etag = true;

  std::string Url() const { return server_.Url(); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  void Handle(::tobrinel::testing::Exchange& ex) {
    const auto& req = ex.request;
    std::string path = req.Path();
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(req.method + " " + path);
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
      Json parts = Json::array();
      const Json asked = Json::parse(req.body);
      for (const auto& n : asked["part_numbers"]) {
        parts.push_back({{"expires_at", api::FormatTime(clock_.Now() + expires_in)},
                         {"part_number", n},
                         {"url", Url() + "/store/" + std::to_string(n.get<int>())}});
      }
      json(200, {{"parts", parts}});
    } else if (path.rfind("/store/", 0) == 0) {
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

class StorageTest : public UploadTest {
 protected:
  std::shared_ptr<api::ClientWithResponses> Api(const FakeService& s) {
    auto c = api::NewAPIClient(s.Url(), http_, "token");
    EXPECT_TRUE(c) << c.error();
    return std::make_shared<api::ClientWithResponses>(std::move(*c));
  }
  Error Deliver(FakeService& s, std::int64_t id, const Context& ctx = Context()) {
    auto got = box_->Get(Context(), id);
    if (!got) return got.error();
    return up_->Handler(Api(s))(ctx, got->first);
  }
};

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
    auto id = up_->Enqueue(Context(), Request{WriteFile(Numbered("f", ++n), "abc"), "run", "", "",
                                              std::nullopt, "", 0});
    ASSERT_TRUE(id) << id.error();
    Error err = Deliver(s, *id);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(s.Seen(), c.seen);
  }
}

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
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return Deliver(s, *id, ctx); });
  // The one attempt's failure is followed by its wait, as every failed attempt is.
  ASSERT_TRUE(
      ::tobrinel::testing::WaitFor([&] { return !logs_->Find("part upload failed").empty(); }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  Error err = result.get();
  const std::string missing =
      "upload: storage returned no ETag (is the bucket's CORS/expose-headers config missing ETag?)";
  EXPECT_EQ(err.Text(), "upload: part 1: " + missing);
  auto failed = logs_->Find("part upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<Error>(testing::AttrOf(failed[0], "err")).Text(), missing);
  cancel();
}

}  // namespace
}  // namespace tobrinel::upload
