// Building, storing and reading upload items: the payload's exact form, Prepare's hash and key
// rules, enqueueing alone and inside a producer's transaction.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sys.h"
#include "crypto/sha256.h"
#include "harness.h"

namespace tobrinel::upload {
namespace {

using testing::UploadTest;

// With observed false, observed_at stays unset and its key must be missing from the JSON. The half
// second in mtime checks that fractions survive the formatting.
api::SyncFileRef SyncRef(bool observed) {
  api::SyncFileRef ref;
  ref.mtime = *api::ParseTime("2026-03-01T10:15:30.5Z");
  if (observed) ref.observed_at = *api::ParseTime("2026-03-01T10:16:00Z");
  ref.rel_path = "docs/a.txt";
  ref.scope_id = "s1";
  return ref;
}

// An empty content_type and an unset sync are left out, but a size of 0 is written. In the second
// case mod_time is in nanoseconds and is the same moment as mtime: 1772360130.5 seconds is
// 10:15:30.5 on 2026-03-01.
TEST(Payload, KeysInOrderWithOptionalOnesLeftOut) {
  const std::string hash(64, 'a');
  struct Case {
    Payload p;
    std::string json;
  };
  const Case cases[] = {
      {Payload{"/d/a.txt", "a.txt", "", "run", 0, hash, 17, std::nullopt},
       R"({"path":"/d/a.txt","filename":"a.txt","purpose":"run","size":0,"sha256":")" + hash +
           R"(","mod_time":17})"},
      {Payload{"/d/a.txt", "a.txt", "text/plain", "sync", 5, hash, 1772360130500000000,
               SyncRef(true)},
       R"({"path":"/d/a.txt","filename":"a.txt","content_type":"text/plain","purpose":"sync",)"
       R"("size":5,"sha256":")" +
           hash +
           R"(","mod_time":1772360130500000000,"sync":{"mtime":"2026-03-01T10:15:30.5Z",)"
           R"("observed_at":"2026-03-01T10:16:00Z","rel_path":"docs/a.txt","scope_id":"s1"}})"},
      {Payload{"/d/a.txt", "a.txt", "", "sync", 5, hash, 1, SyncRef(false)},
       R"({"path":"/d/a.txt","filename":"a.txt","purpose":"sync","size":5,"sha256":")" + hash +
           R"(","mod_time":1,"sync":{"mtime":"2026-03-01T10:15:30.5Z","rel_path":"docs/a.txt",)"
           R"("scope_id":"s1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*EncodePayload(c.p), c.json);
    auto back = DecodePayload(c.json);
    ASSERT_TRUE(back) << back.error();
    // Decoding is checked by encoding again: a field lost or changed on the way in would alter the
    // text.
    EXPECT_EQ(*EncodePayload(*back), c.json);
  }
  // In turn: no JSON at all, an array in place of the object, text for a number, a number for
  // text, and a number for the sync object. Each must give an error and not a half-filled payload.
  for (const char* bad : {"", "[1]", "{\"size\":\"5\"}", "{\"path\":7}", "{\"sync\":3}"}) {
    EXPECT_FALSE(DecodePayload(bad)) << bad;
  }
}

// The closing tag counts only after the opening one, and it must be whole, so "</Code> before
// <Code>X" and "<Code>X</Code" both give no code. A missing code and an empty one look the same to
// the caller.
TEST(StorageCode, TextBetweenTheFirstCodeTags) {
  struct Case {
    const char* body;
    const char* code;
  };
  const Case cases[] = {
      {"<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
       "AccessDenied"},
      {"<Code></Code>", ""},
      {"<Code>A</Code><Code>B</Code>", "A"},
      {"no xml at all", ""},
      {"<Code>unterminated", ""},
      {"</Code> before <Code>X", ""},
      {"<Code>X</Code", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageCode(c.body), c.code) << c.body;
  EXPECT_EQ(NewStorageError(403, "AccessDenied").Text(), "storage responded 403 AccessDenied");
  // The space after the status stays even when there is no code to follow it.
  EXPECT_EQ(NewStorageError(500, "").Text(), "storage responded 500 ");
}

TEST_F(UploadTest, PrepareMakesThePathAbsoluteHashesAndDerivesTheKey) {
  const std::string content = "hello, storage";
  const std::string path = WriteFile("a.txt", content);
  const std::string sha = *crypto::Sha256Hex(content);
  auto st = sys::StatFile(path);
  ASSERT_TRUE(st);

  // A roundabout path names the same file.
  Request req;
  req.path = JoinPath(JoinPath(dir_.path(), "sub"), "../a.txt");
  req.purpose = "run";
  req.content_type = "text/plain";
  // The folder has to exist before Prepare runs: on POSIX systems "sub/../a.txt" cannot be opened
  // when sub is missing.
  ASSERT_TRUE(std::filesystem::create_directory(ToPath(dir_.Join("sub"))));
  auto item = Prepare(Context(), req);
  ASSERT_TRUE(item) << item.error();
  auto p = DecodePayload(item->payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, path);
  EXPECT_EQ(p->filename, "a.txt");
  EXPECT_EQ(p->content_type, "text/plain");
  EXPECT_EQ(p->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(p->sha256, sha);
  EXPECT_EQ(p->mod_time, st->mod_time_ns);
  // With the hash and the path in the key, changed bytes or another place make a new item, while
  // the same file queued again for the same purpose finds the old one.
  EXPECT_EQ(item->key, "upload:run:" + sha + ":" + path);

  // A relative path is taken from the working folder.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(ToPath(dir_.path()));
  req.path = "a.txt";
  auto relative = Prepare(Context(), req);
  // Put back before the assertion, which leaves the test on failure: the working folder belongs to
  // the whole process, and later tests would otherwise run in this one's folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->key, item->key);

  // The producer's key wins.
  req.path = path;
  req.idempotency_key = "run.image:r1:3";
  EXPECT_EQ(Prepare(Context(), req)->key, "run.image:r1:3");
}

// The known hash is 64 times "f", which is not the hash of the content, so the payload shows
// whether Prepare took the producer's value or read the file.
TEST_F(UploadTest, PrepareTakesTheProducersHashOnlyForTheCurrentSizeAndTime) {
  const std::string content = "0123456789";
  const std::string path = WriteFile("a.txt", content);
  const std::string known(64, 'f');
  const std::int64_t now = sys::StatFile(path)->mod_time_ns;
  struct Case {
    std::int64_t size;
    std::int64_t mod_time;
    std::string want;
  };
  const Case cases[] = {
      {10, now, known},                            // the syncer's hash of this very file
      {10, 0, known},                              // no time given: the size decides
      {9, now, *crypto::Sha256Hex(content)},       // made for another size: hashed again
      {10, now - 1, *crypto::Sha256Hex(content)},  // rewritten since, at the same size
  };
  for (const auto& c : cases) {
    Request req;
    req.path = path;
    req.purpose = "sync";
    req.sha256 = known;
    req.size = c.size;
    req.mod_time_ns = c.mod_time;
    req.sync = SyncRef(false);
    auto item = Prepare(Context(), req);
    ASSERT_TRUE(item) << item.error();
    auto p = DecodePayload(item->payload);
    EXPECT_EQ(p->sha256, c.want);
    EXPECT_EQ(p->sync->rel_path, "docs/a.txt");
  }
}

TEST_F(UploadTest, PrepareRefusesFoldersAndMissingFiles) {
  auto folder = Prepare(Context(), Request{dir_.path(), "run", "", "", std::nullopt, "", 0});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "upload: " + dir_.path() + " is not a regular file");

  auto missing = Prepare(Context(), Request{dir_.Join("nope"), "run", "", "", std::nullopt, "", 0});
  ASSERT_FALSE(missing);
  // Is looks for the cause inside the error, so the caller can tell a missing file from other
  // failures without comparing text.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error();
}

// The second Enqueue returns the id of the first item because purpose, hash and path are equal. A
// changed purpose changes the key, so three calls leave two pending items.
TEST_F(UploadTest, TheSameFileTwiceIsOneItemAndProgressStartsAtZero) {
  const std::string path = WriteFile("shot.png", "png bytes");
  Request req{path, "run", "image/png", "", std::nullopt, "", 0};
  auto first = up_->Enqueue(Context(), req);
  auto second = up_->Enqueue(Context(), req);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  req.purpose = "recording";
  auto other = up_->Enqueue(Context(), req);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ((*box_->Counts(Context()))["pending"], 2);
  auto got = box_->Get(Context(), *first);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.kind, "upload");

  auto progress = up_->Progress(Context(), *first);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->done, 0);
  // No plan has been asked for before the first delivery, so the number of parts is still 0, even
  // for a file that will need one.
  EXPECT_EQ(progress->parts, 0);
}

TEST_F(UploadTest, EnqueueTxStoresTheItemWithTheProducersTransaction) {
  const std::string path = WriteFile("a.txt", "abc");
  // Prepare reads and hashes the file before the transaction opens, so the transaction has just
  // the finished item to store.
  auto item = up_->Prepare(Context(), Request{path, "run", "", "k1", std::nullopt, "", 0});
  ASSERT_TRUE(item) << item.error();

  // A producer whose own work fails takes the item down with it.
  Error mine("scanner: index update failed");
  Error rolled = box_->WithTx(Context(), [&](db::Tx& tx) {
    auto r = EnqueueTx(Context(), *box_, tx, *item);
    EXPECT_TRUE(r && r->created);
    // Returning an error makes WithTx roll back, although the item had just been created inside
    // it, and the same error comes out to the caller.
    return mine;
  });
  EXPECT_TRUE(Is(rolled, mine));
  EXPECT_TRUE(box_->Counts(Context())->empty());

  std::int64_t id = 0;
  // The same item with the same key goes in again: the rollback left nothing behind that would
  // count as a duplicate. An Error that tests false means success, hence ASSERT_FALSE.
  ASSERT_FALSE(box_->WithTx(Context(), [&](db::Tx& tx) {
    auto r = EnqueueTx(Context(), *box_, tx, *item);
    if (!r) return r.error();
    id = r->id;
    return Error();
  }));
  auto got = box_->Get(Context(), id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first.kind, "upload");
  EXPECT_EQ(got->first.idempotency_key, "k1");
  // The payload is stored byte for byte as Prepare made it.
  EXPECT_EQ(got->first.payload, item->payload);
}

}  // namespace
}  // namespace tobrinel::upload
