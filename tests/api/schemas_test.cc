/*
 * Checks how the API types are read from and written to JSON by comparing exact text and exact
 * error messages. FromJSON gives a value or an error and ToJSON gives text, so a round trip
 * matches only when the input already has the writer's form: sorted keys, no whitespace, unset
 * optional fields left out. Further tests cover mistyped or absent fields, timestamps at the ends
 * of the Time range, and string enumerations, which keep an unknown value and report it through
 * Valid(). The tests share no state.
 */
#include "api/schemas.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tobrinel::api {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(SchemasTest, DeviceConfigRoundTripsInKeyOrder) {
  // This text is compared byte for byte at the end, so a key added here must go in its sorted
  // place at its level, and times must be written as FormatTime would, such as .25Z without
  // padding zeros.
  const std::string text =
      R"({"capabilities":["sync","execute","teleport"],"device_id":"d1","device_name":"Büro-PC",)"
      R"("execute":{"app_allowlist":["notepad.exe"],"app_rules":[{"class":"Notepad",)"
      R"("process":"notepad.exe","title_pattern":"^Unbenannt"},{"process":"calc.exe"}],)"
      R"("consent":{"granted_at":"2025-03-01T10:15:30.25Z","granted_by":"anna"}},)"
      R"("heartbeat_interval_seconds":15,)"
      R"("onboarding":{"number":2,"step":"consent","total":5,"url":"https://app/x"},)"
      R"("record":{"consent":{"granted_at":"0001-01-01T00:00:00Z"}},)"
      R"("sync":{"scopes":[{"exclude":["**/*.tmp"],"id":"s1","max_file_size":10737418240,)"
      R"("path":"C:\\Users\\anna\\Docs"}]}})";
  auto c = FromJSON<DeviceConfig>(text);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->capabilities.size(), 3u);
  EXPECT_TRUE(c->capabilities[1].Valid());
  EXPECT_FALSE(c->capabilities[2].Valid());  // kept, not refused
  ASSERT_TRUE(c->execute);
  EXPECT_TRUE(c->execute->ConsentGranted());
  EXPECT_EQ(c->execute->app_rules->at(0).class_name, "Notepad");
  // A missing key must stay unset rather than become an empty string, or it would be written back
  // as an extra key.
  EXPECT_FALSE(c->execute->app_rules->at(1).title_pattern);
  ASSERT_TRUE(c->record && c->record->consent);
  // The year 1 timestamp reads as the zero time, yet the round trip below still expects it in the
  // output: a zero granted_at is written, not dropped.
  EXPECT_TRUE(IsZero(c->record->consent->granted_at));
  // 10737418240 is 10 * 2^30, more than 32 bits can hold, so this fails if the field is ever
  // narrowed.
  EXPECT_EQ(c->sync->scopes[0].max_file_size, 10737418240);
  EXPECT_EQ(c->HeartbeatInterval(), std::chrono::seconds(15));
  EXPECT_EQ(*ToJSON(*c), text);
}

TEST(SchemasTest, OptionalFieldsAreOmittedAndListsAreNeverNull) {
  EXPECT_EQ(
      *ToJSON(DeviceConfig{}),
      R"({"capabilities":[],"device_id":"","device_name":"","heartbeat_interval_seconds":0})");
  EXPECT_EQ(*ToJSON(DeviceSetup{}), R"({"folders":[],"programs":[]})");
  DeviceSetup s;
  // An explicitly empty list must come out as [], not vanish like an unset optional field.
  s.programs.push_back(
      SetupProgram{"C:\\p\\a.exe", "0123456789abcdef", "A", std::vector<std::string>{}});
  s.updated_at = At("2025-01-02T03:04:05Z");
  EXPECT_EQ(*ToJSON(s),
            R"({"folders":[],"programs":[{"exe":"C:\\p\\a.exe","id":"0123456789abcdef","name":"A",)"
            R"("window_processes":[]}],"updated_at":"2025-01-02T03:04:05Z"})");
  PairingRequest p;
  p.os_user = "jdoe";
  // platform is never assigned here, so "windows" is the default of the type.
  EXPECT_EQ(*ToJSON(p), R"({"agent_version":"","capabilities":[],"hostname":"","os_user":"jdoe",)"
                        R"("platform":"windows","public_key":""})");
  UploadRequest u;
  u.content_type = "image/png";
  // The nullopt member leaves no key behind, and half a second is written as .5Z.
  u.sync = SyncFileRef{At("2025-01-01T00:00:00.5Z"), std::nullopt, "a/b.txt", "s1"};
  EXPECT_EQ(*ToJSON(u),
            R"({"content_type":"image/png","filename":"","idempotency_key":"","purpose":"",)"
            R"("sha256":"","size":0,"sync":{"mtime":"2025-01-01T00:00:00.5Z","rel_path":"a/b.txt",)"
            R"("scope_id":"s1"}})");
  EXPECT_EQ(*ToJSON(MessageList{}), R"({"messages":[]})");
}

TEST(SchemasTest, ReadingIsLenientAboutAbsenceAndStrictAboutTypes) {
  // An unknown key is skipped, and an explicit null counts the same as an absent field.
  auto s = FromJSON<PairingStatus>(R"({"status":"claimed","token":null,"extra":[1,2]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status.value, "claimed");
  EXPECT_TRUE(s->status.Valid());
  EXPECT_FALSE(s->token);
  EXPECT_FALSE(s->device_id);

  // A null list reads as an empty one, and a program without an id is accepted.
  auto d = FromJSON<DeviceSetup>(R"({"folders":null,"programs":[{"exe":"a","name":"b"}]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->folders.empty());
  EXPECT_FALSE(d->updated_at);

  // Each row pairs an input with its full error text, which names the type, the JSON key and the
  // expected kind. 18446744073709551615 is 2^64 - 1, above the int64 maximum of
  // 9223372036854775807, and must be refused rather than wrap to -1.
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {R"({"part_count":"2"})",
       "json: cannot unmarshal string into field Upload.part_count of type int64"},
      {R"({"part_count":1.5})",
       "json: cannot unmarshal number into field Upload.part_count of type int64"},
      {R"({"part_count":18446744073709551615})",
       "json: cannot unmarshal number into field Upload.part_count of type int64"},
      {R"({"key":["k"]})", "json: cannot unmarshal array into field Upload.key of type string"},
      {R"([])", "json: cannot unmarshal array into field Upload of type object"},
  };
  for (const auto& b : bad) {
    auto r = FromJSON<Upload>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.want);
  }
  EXPECT_FALSE(FromJSON<Upload>("{\"key\":"));
  EXPECT_FALSE(FromJSON<ServerTime>(R"({"server_time":"yesterday"})"));
  // Month 13 is an error; it must not roll over into January of the next year.
  EXPECT_FALSE(FromJSON<ServerTime>(R"({"server_time":"2025-13-01T00:00:00Z"})"));
}

TEST(SchemasTest, Times) {
  EXPECT_EQ(FormatTime(kZeroTime), "0001-01-01T00:00:00Z");
  for (const char* zero :
       {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00+00:00"}) {
    auto t = ParseTime(zero);
    ASSERT_TRUE(t) << zero;
    EXPECT_TRUE(IsZero(*t));
  }
  // 11:15:30 at +01:00 is 10:15:30 in UTC, and all nine fraction digits survive.
  auto t = ParseTime("2025-03-01T11:15:30.123456789+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatTime(*t), "2025-03-01T10:15:30.123456789Z");
  // Times beyond the range of Time do not fail the answer: a far-future "never" and any time
  // before the range are held at its ends.
  EXPECT_TRUE(IsZero(*ParseTime("0001-01-01T00:00:01Z")));
  EXPECT_EQ(*ParseTime("9999-12-31T23:59:59Z"), Time::max());
  // Lower-case t and z and a leap second of 60 are accepted, and an out-of-range time inside a
  // list does not fail the whole message.
  auto never = FromJSON<PresignedParts>(
      R"({"parts":[{"expires_at":"9999-12-31t23:59:60z","part_number":1,"url":"u"}]})");
  ASSERT_TRUE(never) << never.error();
  EXPECT_EQ(never->parts[0].expires_at, Time::max());
  // Without Z or an offset the instant is ambiguous, so the text is refused.
  EXPECT_FALSE(ParseTime("2025-03-01T10:15:30"));

  ExecuteConfig e;
  EXPECT_FALSE(e.ConsentGranted());
  // A consent object alone is not enough: its granted_at starts as the zero time, and only a real
  // time counts as granted.
  e.consent = Consent{};
  EXPECT_FALSE(e.ConsentGranted());
  e.consent->granted_at = At("2025-01-01T00:00:00Z");
  EXPECT_TRUE(e.ConsentGranted());
}

TEST(SchemasTest, EnumerationsKnowTheirValues) {
  // Matching is exact and case-sensitive, so "pair" is known while "Pair" and the empty string are
  // not.
  for (const char* v : {"pair", "test", "consent", "deploy", "finish", "record"}) {
    EXPECT_TRUE(OnboardingStep(v).Valid()) << v;
  }
  EXPECT_FALSE(OnboardingStep("Pair").Valid());
  EXPECT_TRUE(Platform("darwin").Valid());
  EXPECT_TRUE(Platform("linux").Valid());
  EXPECT_FALSE(Platform("Windows").Valid());
  EXPECT_TRUE(UploadRequestPurpose("recording").Valid());
  EXPECT_FALSE(UploadRequestPurpose("").Valid());
  EXPECT_TRUE(PairingStatusStatus("expired").Valid());
  EXPECT_TRUE(Capability("record").Valid());
}

}  // namespace
}  // namespace tobrinel::api
