// Multipart uploads with presigned storage, the release feed, the state file and the listener.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/timefmt.h"
#include "devserver/sha256.h"
#include "fixture.h"
#include "testing/testing.h"

namespace tobrinel::devserver::testing {
namespace {

using namespace std::chrono_literals;

// The path and query of a URL on the devserver.
std::string Target(const std::string& url) {
  auto p = url.find('/', url.find("://") + 3);
  return url.substr(p);
}

// The text between <Code> and </Code>, as the agent reads it.
std::string XmlCode(const std::string& body) {
  // A body without both tags in order gives an empty string, so a comparison with an expected code
  // fails as a plain mismatch. The 6 is the length of "<Code>": in "<Code>AB</Code>" a is 0 and b
  // is 8, which leaves 2 characters from position 6.
  auto a = body.find("<Code>");
  auto b = body.find("</Code>");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return body.substr(a + 6, b - a - 6);
}

// Runs each test against a server with 4-byte parts and one paired device, so that a few bytes are
// enough for a multipart upload. The helpers that talk to the device API send that device's token.
class UploadTest : public DevserverTest {
 protected:
  // The base SetUp has to come first because Send and Pair go through the client it creates. The
  // assertion is fatal, so a test does not run with a part size its byte counts were not written
  // for.
  void SetUp() override {
    DevserverTest::SetUp();
    ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"part_size", 4}}).status, 200);
    dev_ = Pair();
  }

  // Hash and size are derived from the content, so equal arguments describe the same file and get
  // the open upload back. Other content under the default key is a conflict, which
  // RequestsAreChecked relies on.
  Json UploadRequest(const std::string& content, const std::string& key = "upload:run:1") {
    return Json{{"content_type", "image/png"},
                {"filename", "shot.png"},
                {"idempotency_key", key},
                {"purpose", "run"},
                {"sha256", Sha256Hex(content)},
                {"size", content.size()}};
  }
  HttpResult Create(const Json& req) { return Send("POST", "/v1/device/uploads/", req, dev_.token); }
  HttpResult Presign(const std::string& id, const Json& parts) {
    return Send("POST", "/v1/device/uploads/" + id + "/parts/", Json{{"part_numbers", parts}},
                dev_.token);
  }
  // The presigned URL of each requested part.
  std::vector<std::string> Urls(const std::string& id, const Json& parts) {
    // Callers index the result without checking its size. If presigning fails, the list is filled
    // up with a URL of an upload that does not exist, so the test goes on to report failed
    // expectations instead of reading past the end.
    HttpResult r = Presign(id, parts);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    Json body = r.json();
    if (r.status == 200) {
      for (const auto& p : body["parts"]) out.push_back(p["url"]);
    }
    out.resize(parts.size(), server_->URL() + "/storage/none/1");
    return out;
  }
  // No bearer token is sent, because a presigned URL carries its own authorization in the query.
  // Only the path and query are used, since the client already knows the server's address.
  HttpResult Put(const std::string& url, const std::string& bytes) {
    return Must(http_->Do("PUT", Target(url), bytes));
  }
  HttpResult Complete(const std::string& id, const Json& parts) {
    return Send("POST", "/v1/device/uploads/" + id + "/complete/", Json{{"parts", parts}},
                dev_.token);
  }

  Paired dev_;
};

TEST_F(UploadTest, UploadInPartsAndComplete) {
  const std::string content = "0123456789";  // parts of 4, 4 and 2 bytes
  HttpResult created = Create(UploadRequest(content));
  ASSERT_EQ(created.status, 201) << created.body;
  Json u = created.json();
  // The whole set of field names is compared, so an additional field in the answer fails the test
  // just as a missing one does.
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "part_count", "part_size", "upload_id"}));
  EXPECT_EQ(u["part_count"], 3);
  EXPECT_EQ(u["part_size"], 4);
  std::string id = u["upload_id"];
  // The same idempotency key gets the same upload.
  HttpResult again = Create(UploadRequest(content));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json(), u);

  // The numbers are requested out of order to show that the answer keeps the order of the request:
  // entry 0 is part 3, entry 1 is part 1 and entry 2 is part 2.
  HttpResult presigned = Presign(id, Json::array({3, 1, 2}));
  ASSERT_EQ(presigned.status, 200) << presigned.body;
  Json parts = presigned.json()["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["part_number"], 3);
  EXPECT_EQ(parts[0]["expires_at"], FormatRFC3339(clock_.Now() + 900s));
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // check.
  EXPECT_EQ(parts[0]["url"].get<std::string>().rfind(server_->URL() + "/storage/", 0), 0u);

  Json etags = Json::array();
  for (int n = 1; n <= 3; ++n) {
    // The index n % 3 undoes the order 3, 1, 2 of the request: n = 1 takes entry 1, n = 2 takes
    // entry 2 and n = 3 takes entry 0. For n = 3 substr starts at 8 and is cut off at the end,
    // giving "89".
    HttpResult put = Put(parts[n % 3]["url"], content.substr((n - 1) * 4, 4));
    ASSERT_EQ(put.status, 200) << put.body;
    std::string etag = put.Header("etag");
    // This is fatal because front() here and the removal of the quotes further down need at least
    // two characters.
    ASSERT_GE(etag.size(), 2u);
    EXPECT_EQ(etag.front(), '"');
    etags.push_back(Json{{"etag", etag}, {"part_number", n}});
  }

  struct Bad {
    const char* name;
    Json parts;
    const char* code;
  };
  Json wrong_etag = etags;
  wrong_etag[1]["etag"] = "\"0000\"";
  // The lists with a wrong order or a repeated number get a code of their own; a list in ascending
  // order that lacks a part, whether the middle or the last one, counts as an invalid part. None
  // of these rejections may close the upload, as the valid completion after the loop needs it
  // open.
  const Bad bad[] = {
      {"out of order", Json{etags[1], etags[0], etags[2]}, "invalid_part_order"},
      {"repeated", Json{etags[0], etags[0], etags[1], etags[2]}, "invalid_part_order"},
      {"wrong etag", wrong_etag, "invalid_part"},
      {"missing part", Json{etags[0], etags[2]}, "invalid_part"},
      {"short list", Json{etags[0], etags[1]}, "invalid_part"},
      {"empty", Json::array(), "invalid_part"},
  };
  for (const auto& b : bad) {
    HttpResult r = Complete(id, b.parts);
    EXPECT_EQ(r.status, 400) << b.name;
    EXPECT_EQ(r.json()["code"], b.code) << b.name << ": " << r.body;
  }

  // The store takes an entity tag with or without its quotes.
  Json unquoted = etags;
  std::string e0 = unquoted[0]["etag"];
  // Dropping the first and last character turns "\"ab\"" into "ab". Only part 1 is changed, so a
  // single list mixes quoted and unquoted tags.
  unquoted[0]["etag"] = e0.substr(1, e0.size() - 2);
  HttpResult done = Complete(id, unquoted);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(), Json({{"key", u["key"]}, {"size", 10}}));
  // A completion whose answer got lost completes again with the same list.
  EXPECT_EQ(Complete(id, unquoted).status, 200);

  Json listed = Get("/admin/devices/" + dev_.device_id + "/uploads").json()["uploads"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "completed");
  EXPECT_EQ(listed[0]["sha256"], Sha256Hex(content));
  // Two creations are the first request and its repeat; the six rejections are the rows of the
  // table above. Adding a row there changes the second number.
  EXPECT_EQ(listed[0]["create_requests"], 2);
  EXPECT_EQ(listed[0]["complete_rejections"], 6);
  EXPECT_EQ(Get("/admin/uploads/" + id + "/content").body, content);

  // A completed upload takes no parts, and its key starts a new upload.
  HttpResult late = Put(parts[0]["url"], "89");
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(XmlCode(late.body), "NoSuchUpload");
  EXPECT_EQ(Presign(id, Json::array({1})).status, 404);
  HttpResult fresh = Create(UploadRequest(content));
  EXPECT_EQ(fresh.status, 201);
  EXPECT_NE(fresh.json()["upload_id"], id);
}

TEST_F(UploadTest, StorageAnswersLikeS3) {
  const std::string content = "abcdefgh";
  std::string id = Create(UploadRequest(content)).json()["upload_id"];
  std::string url = Urls(id, Json::array({1}))[0];

  std::string tampered = url;
  // The last character is swapped for one that is sure to differ: '0' becomes '1', anything else
  // becomes '0'.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  HttpResult r = Put(tampered, "abcd");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(XmlCode(r.body), "SignatureDoesNotMatch");
  std::string other_part = url;
  // The query signed for part 1 is moved to the path of part 2, which shows that the signature
  // covers the part number and a URL cannot be used for another part.
  other_part.replace(other_part.find("/1?"), 3, "/2?");
  EXPECT_EQ(XmlCode(Put(other_part, "efgh").body), "SignatureDoesNotMatch");
  EXPECT_EQ(XmlCode(Put(url.substr(0, url.find('?')), "abcd").body), "AccessDenied");
  // An unknown upload without a valid signature gets 403, while a properly signed URL of a closed
  // upload gets 404 further down. The signature is therefore what decides first.
  HttpResult unknown = Must(http_->Do("PUT", "/storage/up_nothing/1?X-Expires=1", "x"));
  EXPECT_EQ(unknown.status, 403);

  // Expiry is on the service's clock.
  clock_.Advance(899s);
  EXPECT_EQ(Put(url, "abcd").status, 200);
  clock_.Advance(1s);
  HttpResult expired = Put(url, "abcd");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(XmlCode(expired.body), "AccessDenied");
  // A URL without a query is also answered with AccessDenied, so only the text tells expiry apart.
  EXPECT_NE(expired.body.find("expired"), std::string::npos);

  // Expiring early: URLs handed out before answer 403, fresh ones work.
  std::string second = Urls(id, Json::array({2}))[0];
  // The clock does not move between handing out the second URL and using it, so its refusal comes
  // from this call and not from its age.
  ASSERT_EQ(Send("POST", "/admin/faults/expire-presigned", nullptr).status, 200);
  EXPECT_EQ(XmlCode(Put(second, "efgh").body), "AccessDenied");
  std::string renewed = Urls(id, Json::array({2}))[0];
  EXPECT_EQ(Put(renewed, "efgh").status, 200);

  // A shorter lifetime shows in the next URLs.
  Send("PUT", "/admin/settings", Json{{"presign_ttl_seconds", 20}});
  Json p = Presign(id, Json::array({1})).json()["parts"][0];
  EXPECT_EQ(p["expires_at"], FormatRFC3339(clock_.Now() + 20s));

  // Injected storage failures come as XML too.
  SetFaults(Json{{"errors", {{{"operation", "StoragePut"}, {"status", 500}, {"count", 1}}}}});
  HttpResult failed = Put(renewed, "efgh");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(XmlCode(failed.body), "InternalError");

  // An aborted upload is gone for the storage and for the device; the device's summary counts
  // uploads per state.
  std::string open_id = Create(UploadRequest("xyz", "upload:run:2")).json()["upload_id"];
  // Both uploads are open here. The second one needed its own idempotency key, since the first key
  // would have led back to the first upload or to a conflict.
  EXPECT_EQ(Get("/admin/devices/" + dev_.device_id).json()["uploads"],
            Json({{"in_progress", 2}, {"completed", 0}, {"aborted", 0}}));
  EXPECT_EQ(Send("DELETE", "/v1/device/uploads/" + id + "/", nullptr, dev_.token).status, 204);
  EXPECT_EQ(Get("/admin/devices/" + dev_.device_id).json()["uploads"],
            Json({{"in_progress", 1}, {"completed", 0}, {"aborted", 1}}));
  HttpResult gone = Put(renewed, "efgh");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(XmlCode(gone.body), "NoSuchUpload");
  EXPECT_EQ(Presign(id, Json::array({1})).status, 404);
  // An empty list is an invalid part on an open upload, but here the answer is 404: whether the
  // upload is open matters before the list does.
  EXPECT_EQ(Complete(id, Json::array()).status, 404);
  EXPECT_EQ(Send("DELETE", "/v1/device/uploads/up_nothing/", nullptr, dev_.token).status, 404);
}

TEST_F(UploadTest, RequestsAreChecked) {
  Json good = UploadRequest("xyz");
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"filename", ""},          {"idempotency_key", nullptr}, {"purpose", "photos"},
      {"sha256", "abc"},         {"size", -1},                 {"size", "3"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the valid request, so exactly one field is wrong at a
    // time.
    Json req = good;
    // A null value in the table stands for a field that is left out; null itself is never sent.
    if (c.value.is_null()) {
      req.erase(c.key);
    } else {
      req[c.key] = c.value;
    }
    EXPECT_EQ(Create(req).status, 400) << c.key << "=" << c.value.dump();
  }
  // A sync upload also needs the sync object. The same request is refused without it and accepted
  // with it, so nothing else in the request can be the reason.
  Json sync = good;
  sync["purpose"] = "sync";
  sync["idempotency_key"] = "upload:sync:1";
  EXPECT_EQ(Create(sync).status, 400);
  sync["sync"] = Json{{"mtime", "2026-01-01T00:00:00Z"}, {"rel_path", "a/b.txt"}, {"scope_id", "docs"}};
  EXPECT_EQ(Create(sync).status, 201);

  // One key, two different files: the device has a bug that retrying will not mend.
  ASSERT_EQ(Create(good).status, 201);
  HttpResult reused = Create(UploadRequest("other content"));
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.json()["code"], "idempotency_key_reused");

  // Creating it again returns the open upload, so the conflict just before did not disturb it.
  std::string id = Create(good).json()["upload_id"];
  // Three bytes with a part size of 4 make one part, so 1 is the only valid number and 0 and 2 lie
  // just outside the range.
  EXPECT_EQ(Presign(id, Json::array({0})).status, 400);
  EXPECT_EQ(Presign(id, Json::array({2})).status, 400);
  EXPECT_EQ(Presign(id, Json::array()).status, 400);
  EXPECT_EQ(Presign("up_nothing", Json::array({1})).status, 404);
  // Another device's upload does not exist for this one.
  Paired other = Pair("pc-2");
  EXPECT_EQ(Send("POST", "/v1/device/uploads/" + id + "/parts/", Json{{"part_numbers", {1}}},
                 other.token)
                .status,
            404);
}

TEST_F(UploadTest, FullSizePartsAreStoredAndTooLargeBodiesAnswered413) {
  // The service's own default part size: every part but the last is that large.
  const std::int64_t part = 8 * 1024 * 1024;
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"part_size", part}}).status, 200);
  // Three bytes more than one part make two parts, the second only 3 bytes long. A letter is set
  // at every 4093rd byte, for example 'l' at 4093 (4093 % 26 = 11), so that parts put together
  // wrongly would change the hash.
  std::string content(static_cast<std::size_t>(part) + 3, 'x');
  for (std::size_t i = 0; i < content.size(); i += 4093)
    content[i] = static_cast<char>('a' + i % 26);
  HttpResult created = Create(UploadRequest(content, "upload:run:big"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["part_count"], 2);
  std::string id = created.json()["upload_id"];
  auto urls = Urls(id, Json::array({1, 2}));
  Json etags = Json::array();
  for (int n = 1; n <= 2; ++n) {
    HttpResult put = Put(urls[n - 1], content.substr((n - 1) * part, part));
    ASSERT_EQ(put.status, 200) << put.body;
    etags.push_back(Json{{"etag", put.Header("etag")}, {"part_number", n}});
  }
  HttpResult done = Complete(id, etags);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["size"], content.size());

  // A body above an endpoint's limit is answered, not dropped with the connection.
  HttpResult big = Must(
      http_->Do("POST", "/v1/device/messages/", std::string(17 << 20, ' '),
                {{"Authorization", "Bearer " + dev_.token}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["code"], "too_large");
  // The connection is opened again for the next request.
  EXPECT_EQ(Get("/v1/device/time/", dev_.token).status, 200);
}

TEST_F(UploadTest, EmptyFileAndWrongContent) {
  // An empty file still has a part 1, which has to be stored with zero bytes before the upload can
  // be completed.
  std::string id = Create(UploadRequest("", "empty")).json()["upload_id"];
  HttpResult put = Put(Urls(id, Json::array({1}))[0], "");
  ASSERT_EQ(put.status, 200);
  // The extra pair of braces matters: it makes an array with one object, where one pair less would
  // make the object itself.
  EXPECT_EQ(Complete(id, Json{{{"etag", put.Header("etag")}, {"part_number", 1}}}).status, 200);
  EXPECT_EQ(Get("/admin/uploads/" + id).json()["sha256"], Sha256Hex(""));

  // Parts of the wrong size can be sent again; content that is not the announced file cannot.
  id = Create(UploadRequest("12345678", "wrong")).json()["upload_id"];
  auto urls = Urls(id, Json::array({1, 2}));
  // The second part should be "5678". "567" is too short and fails as a part; "5670" has the right
  // length, so the parts pass and only the hash of the whole file reveals the difference. The same
  // URL takes both bodies, but the tag in the list has to be replaced after the second put.
  std::string e1 = Put(urls[0], "1234").Header("etag");
  std::string e2 = Put(urls[1], "567").Header("etag");
  Json list = {{{"etag", e1}, {"part_number", 1}}, {{"etag", e2}, {"part_number", 2}}};
  HttpResult short_part = Complete(id, list);
  EXPECT_EQ(short_part.json()["code"], "invalid_part");
  list[1]["etag"] = Put(urls[1], "5670").Header("etag");
  HttpResult mismatch = Complete(id, list);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.json()["code"], "sha256_mismatch");
  EXPECT_EQ(Get("/admin/uploads/" + id).json()["status"], "in_progress");
}

TEST_F(DevserverTest, ReleaseFeedAndDownloads) {
  EXPECT_EQ(Get("/desktop/stable/latest.json").status, 404);
  const std::string installer(1000, 'x');
  // Publishing an installer sets both the feed document and the download it points to, so the
  // checks below need no further setup.
  HttpResult set = Must(http_->Do("PUT", "/admin/releases/stable/0.3.0", installer));
  ASSERT_EQ(set.status, 200) << set.body;
  Json feed = Get("/desktop/stable/latest.json").json();
  EXPECT_EQ(feed["version"], "0.3.0");
  EXPECT_EQ(feed["url"], "/downloads/TobrinelSetup-0.3.0.exe");
  EXPECT_EQ(feed["sha256"], Sha256Hex(installer));
  EXPECT_EQ(feed["size"], 1000);
  HttpResult dl = Get("/downloads/TobrinelSetup-0.3.0.exe");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, installer);
  EXPECT_EQ(Get("/downloads/other.exe").status, 404);

  // Any document can be served, also a broken one.
  Json broken = {{"version", "latest"}, {"url", "http://elsewhere/x.exe"}};
  ASSERT_EQ(Send("PUT", "/admin/feed/stable", broken).status, 200);
  EXPECT_EQ(Get("/desktop/stable/latest.json").json(), broken);
  ASSERT_EQ(Must(http_->Do("PUT", "/admin/downloads/a.exe", "abc")).status, 200);
  EXPECT_EQ(Get("/downloads/a.exe").body, "abc");
  // A name has to be a single plain path component. The encoded slash keeps "a%2F..%2Fb" in one
  // piece in the request path, although it decodes to "a/../b", so the decoded name is what must
  // be checked.
  EXPECT_EQ(Must(http_->Do("PUT", "/admin/downloads/..", "abc")).status, 400);
  EXPECT_EQ(Must(http_->Do("PUT", "/admin/downloads/a%2F..%2Fb", "abc")).status, 400);
  EXPECT_EQ(Must(http_->Do("PUT", "/admin/releases/stable/1%2F2", "abc")).status, 400);
  SetFaults(Json{{"errors", {{{"operation", "Feed"}, {"status", 503}}}}});
  EXPECT_EQ(Get("/desktop/stable/latest.json").status, 503);
}

TEST_F(DevserverTest, StateSurvivesARestart) {
  ::tobrinel::testing::TempDir dir;
  ServerOptions opts;
  opts.state_file = dir.Join("state.json");
  // This replaces the server from SetUp, which has no state file. StartServer takes the options by
  // value, so opts can be used unchanged for the restart.
  StartServer(opts);
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"part_size", 3}}).status, 200);
  Paired dev = Pair();
  Send("PATCH", "/admin/devices/" + dev.device_id + "/config", Json{{"capabilities", {"sync"}}});
  Json step = {{"type", "run.step"}, {"idempotency_key", "s1"}};
  Send("POST", "/v1/device/messages/", Json{{"messages", {step}}}, dev.token);
  Json cancel = {{"type", "run.cancel"}, {"run_id", "r"}};
  Send("POST", "/admin/devices/" + dev.device_id + "/messages", cancel);
  Json req = {{"filename", "f"}, {"idempotency_key", "k"}, {"purpose", "run"},
              {"sha256", Sha256Hex("hello")}, {"size", 5}};
  Json u = Send("POST", "/v1/device/uploads/", req, dev.token).json();
  std::string id = u["upload_id"];
  // URLs for both parts are fetched now, but only part 1 is stored before the restart. Completing
  // afterwards needs the saved part, its tag and a URL signed by the earlier run.
  HttpResult presigned = Send("POST", "/v1/device/uploads/" + id + "/parts/",
                              Json{{"part_numbers", {1, 2}}}, dev.token);
  std::string url1 = presigned.json()["parts"][0]["url"];
  std::string url2 = presigned.json()["parts"][1]["url"];
  std::string e1 = Must(http_->Do("PUT", Target(url1), "hel")).Header("etag");
  std::string etag = Get("/v1/device/config/", dev.token).Header("etag");

  // The old server must be gone before the new one starts. StartServer alone starts the new one
  // first and drops the old one on assignment, so for a moment both would use the same state file.
  http_.reset();
  server_.reset();
  StartServer(opts);
  EXPECT_EQ(Get("/v1/device/config/", dev.token).Header("etag"), etag);
  Json got = Get("/admin/devices/" + dev.device_id + "/messages").json()["messages"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], step);
  // Undelivered messages are still waiting, a repeat is still a repeat, and URLs still work.
  Json waiting = Get("/v1/device/poll/", dev.token).json()["messages"];
  // The messages arrive in the order they were queued: the change of capabilities came first, then
  // the cancel from the admin call.
  EXPECT_EQ(waiting, Json({{{"type", "config.changed"}, {"etag", etag}}, cancel}));
  Send("POST", "/v1/device/messages/", Json{{"messages", {step}}}, dev.token);
  EXPECT_EQ(Get("/admin/devices/" + dev.device_id + "/messages").json()["messages"][0]["duplicates"],
            1);
  // The restarted server may listen on another port. The old URL still works because Target keeps
  // only its path and query.
  std::string e2 = Must(http_->Do("PUT", Target(url2), "lo")).Header("etag");
  HttpResult repeat = Send("POST", "/v1/device/uploads/", req, dev.token);
  EXPECT_EQ(repeat.status, 200) << "the open upload of a key is still found";
  EXPECT_EQ(repeat.json()["upload_id"], id);
  HttpResult done = Send("POST", "/v1/device/uploads/" + id + "/complete/",
                         Json{{"parts", {{{"etag", e1}, {"part_number", 1}},
                                         {{"etag", e2}, {"part_number", 2}}}}},
                         dev.token);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Get("/admin/uploads/" + id + "/content").body, "hello");
  EXPECT_EQ(Get("/admin/settings").json()["part_size"], 3);
  // The server stops before its folder goes: its state writer may still hold the temporary file,
  // which Windows cannot delete while it is open, and removing the folder would never end.
  http_.reset();
  server_.reset();
}

// With a state file the bytes are kept in files beside it, not in memory: the assembled upload is
// a file named by its SHA-256 (written by streaming the part files), and what the server answers
// is what that file holds.
TEST_F(DevserverTest, BytesLiveInFilesBesideTheState) {
  ::tobrinel::testing::TempDir dir;
  ServerOptions opts;
  opts.state_file = dir.Join("state.json");
  StartServer(opts);
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"part_size", 4}}).status, 200);
  Paired dev = Pair();
  const std::string content = "0123456789";
  Json req = {{"filename", "f"}, {"idempotency_key", "k"}, {"purpose", "run"},
              {"sha256", Sha256Hex(content)}, {"size", content.size()}};
  std::string id = Send("POST", "/v1/device/uploads/", req, dev.token).json()["upload_id"];
  Json urls = Send("POST", "/v1/device/uploads/" + id + "/parts/",
                   Json{{"part_numbers", {1, 2, 3}}}, dev.token).json()["parts"];
  Json parts = Json::array();
  for (int i = 0; i < 3; ++i) {
    std::string etag =
        Must(http_->Do("PUT", Target(urls[i]["url"]), content.substr(4 * i, 4))).Header("etag");
    parts.push_back({{"etag", etag}, {"part_number", i + 1}});
  }
  HttpResult done = Send("POST", "/v1/device/uploads/" + id + "/complete/", Json{{"parts", parts}},
                         dev.token);
  ASSERT_EQ(done.status, 200) << done.body;
  // The folder is named after the state file with ".blobs" added, and the object in it after the
  // hash of its whole content.
  std::string object = dir.Join("state.json.blobs") + "/" + Sha256Hex(content);
  auto stored = ReadFileCapped(object, 1 << 20);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, content);
  // The single parts lie in the same folder under their own hashes and are still there after
  // completion. The cap of 16 bytes is ample for parts of at most 4.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ReadFileCapped(dir.Join("state.json.blobs") + "/" + Sha256Hex(content.substr(4 * i, 4)), 16));
  }
  // No assembly left half-written.
  for (const auto& e : std::filesystem::directory_iterator(ToPath(dir.Join("state.json.blobs")))) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  // WriteFileAtomic gives back an error, so false means success. The new text no longer fits the
  // hash in the file name, and the server must still return it, which a copy in memory could not
  // do.
  ASSERT_FALSE(WriteFileAtomic(object, "changed on disk"));
  EXPECT_EQ(Get("/admin/uploads/" + id + "/content").body, "changed on disk");

  // After a restart on the same folder the object is served from its file as well.
  ASSERT_FALSE(WriteFileAtomic(object, content));
  http_.reset();
  server_.reset();
  StartServer(opts);
  EXPECT_EQ(Get("/admin/uploads/" + id + "/content").body, content);
  const std::string changed = "changed after the restart";
  ASSERT_FALSE(WriteFileAtomic(object, changed));
  HttpResult after = Get("/admin/uploads/" + id + "/content");
  EXPECT_EQ(after.body, changed);
  // The length has to follow the file, 25 bytes, and not the 10 bytes recorded for the upload.
  EXPECT_EQ(after.Header("content-length"), std::to_string(changed.size()));
  // The folder object is local to the test and is destroyed before the fixture's members, so the
  // server has to be stopped here.
  http_.reset();
  server_.reset();
}

// Without a state file the bytes still live in files, in a scratch folder of the server's own
// that goes when the server stops.
TEST_F(DevserverTest, WithoutStateTheBytesLiveInAScratchFolder) {
  ASSERT_EQ(Send("PUT", "/admin/settings", Json{{"part_size", 4}}).status, 200);
  Paired dev = Pair();
  const std::string content = "abcdefgh";
  Json req = {{"filename", "f"},
              {"idempotency_key", "k"},
              {"purpose", "run"},
              {"sha256", Sha256Hex(content)},
              {"size", content.size()}};
  std::string id = Send("POST", "/v1/device/uploads/", req, dev.token).json()["upload_id"];
  Json urls = Send("POST", "/v1/device/uploads/" + id + "/parts/", Json{{"part_numbers", {1, 2}}},
                   dev.token)
                  .json()["parts"];
  Json parts = Json::array();
  for (int i = 0; i < 2; ++i) {
    std::string etag =
        Must(http_->Do("PUT", Target(urls[i]["url"]), content.substr(4 * i, 4))).Header("etag");
    parts.push_back({{"etag", etag}, {"part_number", i + 1}});
  }
  ASSERT_EQ(
      Send("POST", "/v1/device/uploads/" + id + "/complete/", Json{{"parts", parts}}, dev.token)
          .status,
      200);
  // The path is copied into a string because it is still needed after the server has been
  // destroyed.
  std::string folder = server_->service().BlobDir();
  auto stored = ReadFileCapped(folder + "/" + Sha256Hex(content), 1 << 20);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, content);
  EXPECT_EQ(Get("/admin/uploads/" + id + "/content").body, content);
  http_.reset();
  server_.reset();
  // The overload with an error code does not throw, so a problem with the lookup cannot end the
  // test with an exception.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(ToPath(folder), ec)) << folder;
}

TEST(DevserverListen, OnlyLoopbackUnlessTold) {
  FakeClock clock;
  ServerOptions opts;
  opts.clock = &clock;
  // These are the IPv4 wildcard, an address from the range reserved for documentation, and the
  // IPv6 wildcard. The error text is checked too, so that a failed bind does not pass for the
  // refusal.
  for (const char* addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0"}) {
    opts.listen = addr;
    auto s = Server::Start(opts);
    ASSERT_FALSE(s) << addr;
    EXPECT_NE(s.error().Text().find("not a loopback address"), std::string::npos) << s.error();
  }
  // Permission to leave loopback is not enough by itself: an admin token is required as well, and
  // the error names the option.
  opts.allow_non_loopback = true;
  opts.listen = "0.0.0.0:0";
  auto no_token = Server::Start(opts);
  ASSERT_FALSE(no_token);
  EXPECT_NE(no_token.error().Text().find("--admin-token"), std::string::npos);
  // In turn: no host, a service name instead of a port number, a host name other than localhost,
  // and a port above 65535.
  for (const char* bad : {"8787", "localhost:http", "example.com:80", "127.0.0.1:70000"}) {
    opts.listen = bad;
    EXPECT_FALSE(Server::Start(opts)) << bad;
  }

  // Fresh options clear allow_non_loopback, so localhost has to be accepted without it. The URL
  // then shows the numeric address and the real port in place of the 0.
  opts = ServerOptions();
  opts.clock = &clock;
  opts.listen = "localhost:0";
  opts.admin_token = "secret";
  auto s = Server::Start(opts);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->URL(), "http://127.0.0.1:" + std::to_string((*s)->Port()));
  HttpClient c((*s)->URL());
  // A request that fails without an answer becomes 0, which matches none of the expected statuses.
  auto status = [&](const std::string& bearer) {
    auto r = c.Get("/admin/devices", bearer);
    return r ? r->status : 0;
  };
  // Once an admin token is set it is required on loopback too, and a missing token is treated like
  // a wrong one.
  EXPECT_EQ(status(""), 401);
  EXPECT_EQ(status("wrong"), 401);
  EXPECT_EQ(status("secret"), 200);
}

}  // namespace
}  // namespace tobrinel::devserver::testing
