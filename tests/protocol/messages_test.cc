/*
 * Pins the JSON text of the protocol records to the byte, key order included, and checks that the
 * same text reads back to an equal record. Most cases fill a record, hand it to RoundTrip with the
 * literal they expect, then change a field or two and go again, so later expectations build on the
 * earlier state. Where writing loses something, such as digits of a time or broken bytes, the text
 * and the decoded record are checked separately. The literals also settle which empty fields
 * vanish and which are still written, and this differs from record to record.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tobrinel::protocol {
namespace {

// The result is unwrapped without a check, so pass only well-formed literals.
Time T(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Writes the record, compares the text, reads it back and compares the record.
template <class R>
void RoundTrip(const R& record, const std::string& want) {
  // Decoding works on this text and not on want, so a mismatch in the text still lets the reading
  // half run and report.
  std::string text = Encode(record);
  EXPECT_EQ(text, want);
  auto back = Decode(text);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next record.
  ASSERT_TRUE(back) << back.error() << "\n" << text;
  // Must come before the std::get below, which throws when the variant holds another record type.
  ASSERT_TRUE(std::holds_alternative<R>(*back)) << TypeOf(*back);
  EXPECT_TRUE(std::get<R>(*back) == record) << text;
  // The type name found through the variant has to agree with the record's own constant.
  EXPECT_EQ(TypeOf(*back), R::kType);
}

TEST(Encode, Hello) {
  Hello h;
  h.device_id = "dev-1";
  h.agent_version = "0.2.0-rc.2";
  h.platform = "windows";
  h.capabilities = {"sync", "execute", "record"};
  // The etag holds quote characters of its own, so this also covers escaping inside a JSON string.
  h.config_etag = "W/\"7\"";
  RoundTrip(
      h, R"({"type":"hello","device_id":"dev-1","agent_version":"0.2.0-rc.2","platform":"windows",)"
         R"("capabilities":["sync","execute","record"],"config_etag":"W/\"7\""})");
  // A default Hello still writes its three strings as "" and its capabilities as []; only
  // config_etag disappears when empty.
  RoundTrip(
      Hello{},
      R"({"type":"hello","device_id":"","agent_version":"","platform":"","capabilities":[]})");
}

TEST(Encode, Heartbeat) {
  // The fraction is written as short as it goes: .25 stays .25 and is not padded to .250. The
  // empty run_id gives no key.
  Heartbeat hb{T("2025-03-01T10:15:30.25Z"), "executing", ""};
  RoundTrip(hb, R"({"type":"heartbeat","ts":"2025-03-01T10:15:30.25Z","status":"executing"})");
  hb.run_id = "r1";
  // A whole second is written with no fraction and no decimal point.
  hb.ts = T("2025-03-01T10:15:30Z");
  RoundTrip(
      hb, R"({"type":"heartbeat","ts":"2025-03-01T10:15:30Z","status":"executing","run_id":"r1"})");
}

TEST(Encode, TimesAreUTCWithUpToNineDigits) {
  // 11:15:30 at +01:00 is 10:15:30 UTC. The offset is folded into the instant and not kept, while
  // all nine digits survive.
  Heartbeat hb{T("2025-03-01T11:15:30.123456789+01:00"), "idle", ""};
  EXPECT_EQ(Encode(hb),
            R"({"type":"heartbeat","ts":"2025-03-01T10:15:30.123456789Z","status":"idle"})");
}

TEST(Encode, RunBatch) {
  // An empty title is left out, but an empty action list is written as [], so a reader finds the
  // actions key in both texts here.
  RunBatch b{"r1", "b1", "", {}};
  RoundTrip(b, R"({"type":"run.batch","run_id":"r1","batch_id":"b1","actions":[]})");
  b.title = "Rechnung";
  Action a;
  a.id = "a1";
  a.kind = "wait";
  // Comes out as 2.0 and not 2, because the field is written as a floating-point number. The
  // action fields left at their defaults produce no keys.
  a.seconds = 2;
  b.actions = {a};
  RoundTrip(b, R"({"type":"run.batch","run_id":"r1","batch_id":"b1","title":"Rechnung",)"
               R"("actions":[{"id":"a1","kind":"wait","seconds":2.0}]})");
}

// The step has neither a target nor a text_length, and those keys are missing from the text as
// well. The timestamps follow the same shortest-fraction rule as the heartbeat.
TEST(Encode, RunStepWithoutFailureHasNoSkippedOrError) {
  RunStep s;
  s.idempotency_key = "run:r1:b1:a1:step";
  s.run_id = "r1";
  s.batch_id = "b1";
  s.action_id = "a1";
  s.kind = "click";
  s.started_at = T("2025-03-01T10:15:30.25Z");
  s.finished_at = T("2025-03-01T10:15:31Z");
  s.ok = true;
  RoundTrip(
      s,
      R"({"type":"run.step","idempotency_key":"run:r1:b1:a1:step","run_id":"r1","batch_id":"b1",)"
      R"("action_id":"a1","kind":"click","started_at":"2025-03-01T10:15:30.25Z",)"
      R"("finished_at":"2025-03-01T10:15:31Z","ok":true})");
}

TEST(Encode, RunStepFull) {
  RunStep s;
  s.idempotency_key = "k";
  s.run_id = "r1";
  s.batch_id = "b1";
  s.action_id = "a2";
  s.kind = "type";
  s.started_at = s.finished_at = T("2025-03-01T10:15:30Z");
  // ok stays false here and is written all the same, whereas skipped appears only when true.
  s.skipped = true;
  s.error = "session_locked";
  s.text_length = 0;  // present and 0 is written
  s.target = StepTarget{"notepad.exe", "Unbenannt - Editor", "10.0",
                        std::array<std::int64_t, 4>{50, 50, 250, 150}};
  RoundTrip(
      s,
      R"({"type":"run.step","idempotency_key":"k","run_id":"r1","batch_id":"b1","action_id":"a2",)"
      R"("kind":"type","started_at":"2025-03-01T10:15:30Z","finished_at":"2025-03-01T10:15:30Z",)"
      R"("ok":false,"skipped":true,"error":"session_locked","text_length":0,)"
      R"("target":{"process":"notepad.exe","title":"Unbenannt - Editor","app_version":"10.0",)"
      R"("rect":[50,50,250,150]}})");
  // A target that is present but wholly empty is written as {}, which keeps it distinct from a
  // step with no target key. Its four members are each dropped when empty or unset.
  s.target = StepTarget{};
  // Without a value the key goes away, in contrast to the 0 above.
  s.text_length.reset();
  RoundTrip(
      s,
      R"({"type":"run.step","idempotency_key":"k","run_id":"r1","batch_id":"b1","action_id":"a2",)"
      R"("kind":"type","started_at":"2025-03-01T10:15:30Z","finished_at":"2025-03-01T10:15:30Z",)"
      R"("ok":false,"skipped":true,"error":"session_locked","target":{}})");
}

// An empty idempotency_key is dropped from this record, whereas sync.moved writes it as "".
TEST(Encode, RunResult) {
  RunResult r;
  r.run_id = "r1";
  r.batch_id = "b1";
  RoundTrip(r, R"({"type":"run.result","run_id":"r1","batch_id":"b1","results":[]})");
  r.idempotency_key = "r1/b1";
  Result ok;
  ok.id = "a1";
  ok.ok = true;
  // The parsed object has simulated first, but the expected text has list first: nlohmann::json
  // keeps object keys sorted. Record fields keep their fixed order, so only free-form output is
  // reordered.
  ok.output = nlohmann::json::parse(R"({"simulated":true,"list":[1,"x",null,{"z":0.5}]})");
  // A failed result has no output key, but its ok is written as false.
  Result failed;
  failed.id = "a2";
  failed.error = "helper_error: boom";
  r.results = {ok, failed};
  // The scale needs all sixteen digits to read back to the same double; a shorter form would break
  // the record comparison.
  r.screenshot = ImageRef{"run:r1:b1:shot", 1280, 800, 0.6666666666666666};
  RoundTrip(
      r,
      R"({"type":"run.result","idempotency_key":"r1/b1","run_id":"r1","batch_id":"b1","results":[)"
      R"({"id":"a1","ok":true,"output":{"list":[1,"x",null,{"z":0.5}],"simulated":true}},)"
      R"({"id":"a2","ok":false,"error":"helper_error: boom"}],)"
      R"("screenshot":{"upload_key":"run:r1:b1:shot","width":1280,"height":800,"scale":0.6666666666666666}})");
}

TEST(Encode, RunState) {
  // Filled by position, in the order key, run id, state, by, time, reason. Most members are
  // strings, so swapping two of them still compiles and shows up only in the text.
  RunState s{"r1/paused/2025-03-01T10:15:30.25Z",
             "r1",
             "paused",
             "agent",
             T("2025-03-01T10:15:30.25Z"),
             "session_locked"};
  RoundTrip(
      s,
      R"({"type":"run.state","idempotency_key":"r1/paused/2025-03-01T10:15:30.25Z","run_id":"r1",)"
      R"("state":"paused","by":"agent","ts":"2025-03-01T10:15:30.25Z","reason":"session_locked"})");
  s.by = "user";
  // An empty reason gives no key; the rest of the text changes only in by.
  s.reason.clear();
  RoundTrip(
      s,
      R"({"type":"run.state","idempotency_key":"r1/paused/2025-03-01T10:15:30.25Z","run_id":"r1",)"
      R"("state":"paused","by":"user","ts":"2025-03-01T10:15:30.25Z"})");
}

TEST(Encode, ServerRunMessages) {
  // active holds false here, which is a value and is written. It is the empty title that is left
  // out.
  RoundTrip(RunActive{"r1", false, ""}, R"({"type":"run.active","run_id":"r1","active":false})");
  RoundTrip(RunActive{"r1", true, "Rechnung"},
            R"({"type":"run.active","run_id":"r1","active":true,"title":"Rechnung"})");
  // waiting is written when false, while the empty reason and title are dropped.
  RoundTrip(RunWaiting{"r1", false, "", ""},
            R"({"type":"run.waiting","run_id":"r1","waiting":false})");
  RoundTrip(
      RunWaiting{"r1", true, "approval", "T"},
      R"({"type":"run.waiting","run_id":"r1","waiting":true,"reason":"approval","title":"T"})");
  RoundTrip(RunCancel{"r1", ""}, R"({"type":"run.cancel","run_id":"r1"})");
  RoundTrip(RunCancel{"r1", "user cancelled"},
            R"({"type":"run.cancel","run_id":"r1","reason":"user cancelled"})");
  RoundTrip(ConfigChanged{"\"42\""}, R"({"type":"config.changed","etag":"\"42\""})");
  // The message contains quotes, which must be escaped in the text and restored on reading. ref is
  // written only when it names something.
  RoundTrip(
      Error{"invalid_message", "protocol: unknown message type \"x\"", ""},
      R"({"type":"error","code":"invalid_message","message":"protocol: unknown message type \"x\""})");
  RoundTrip(
      Error{"device_busy", "a recording is in progress on this device", "b1"},
      R"({"type":"error","code":"device_busy","message":"a recording is in progress on this device","ref":"b1"})");
}

TEST(RunActive, IsActiveFalseWhenAbsent) {
  // A default record has no active value, and IsActive treats that like false, so callers need not
  // tell the two apart.
  EXPECT_FALSE(RunActive{}.IsActive());
  // The extra parentheses are needed: the preprocessor does not see braces as grouping and would
  // split the macro argument at the commas.
  EXPECT_FALSE((RunActive{"r", false, ""}.IsActive()));
  EXPECT_TRUE((RunActive{"r", true, ""}.IsActive()));
  // Absent is written as no key at all (and is refused when read back, see decode_test).
  EXPECT_EQ(Encode(RunActive{"r", std::nullopt, ""}), R"({"type":"run.active","run_id":"r"})");
}

TEST(Encode, Recording) {
  // A duration of 0 and an empty title mean not given, and neither key is written.
  RoundTrip(RecordingStart{"rec1", "", 0}, R"({"type":"recording.start","recording_id":"rec1"})");
  RoundTrip(
      RecordingStart{"rec1", "Demo", 600},
      R"({"type":"recording.start","recording_id":"rec1","title":"Demo","max_duration_seconds":600})");
  // The test for leaving the duration out is equality with zero, not being positive, so -1 is
  // written and reads back as -1.
  RoundTrip(RecordingStart{"rec1", "", -1},
            R"({"type":"recording.start","recording_id":"rec1","max_duration_seconds":-1})");
  RoundTrip(RecordingStop{"rec1"}, R"({"type":"recording.stop","recording_id":"rec1"})");
  // last_seq is optional, so a 0 that is present is written. That differs from
  // max_duration_seconds above, where 0 means absent.
  RecordingState st{"rec:rec1:state:stopped:1", "rec1", "stopped", "user",
                    T("2025-03-01T10:15:30Z"),  "",     0};
  RoundTrip(
      st,
      R"({"type":"recording.state","idempotency_key":"rec:rec1:state:stopped:1","recording_id":"rec1",)"
      R"("state":"stopped","by":"user","ts":"2025-03-01T10:15:30Z","last_seq":0})");
  // Now the key is gone, and the decoded record must come back without a value for the comparison
  // to hold.
  st.last_seq.reset();
  st.state = "failed";
  st.by = "agent";
  st.reason = "hooks_failed";
  RoundTrip(
      st,
      R"({"type":"recording.state","idempotency_key":"rec:rec1:state:stopped:1","recording_id":"rec1",)"
      R"("state":"failed","by":"agent","ts":"2025-03-01T10:15:30Z","reason":"hooks_failed"})");
}

TEST(Encode, RecordingEvents) {
  // Only seq, ts and kind are set, and only these three are written. The whole second still gets
  // three digits, .000, unlike the other records' times.
  RecordedEvent minimal;
  minimal.seq = 1;
  minimal.ts = T("2025-03-01T10:15:30Z");
  minimal.kind = "gap";
  RecordedEvent full;
  full.seq = 2;
  // The second argument is the offset in seconds: 10:15:30.1239Z with 7200 is written as
  // 12:15:30.123+02:00.
  full.ts = Millis(T("2025-03-01T10:15:30.1239Z"), 2 * 3600);
  full.kind = "drag";
  full.x = 1;
  full.y = 2;
  full.to_x = 3;
  // Coordinates are optional too, so this 0 must appear in the text; the empty text set below is
  // written for the same reason.
  full.to_y = 0;
  full.button = "left";
  full.clicks = 1;
  full.modifiers = {"ctrl"};
  full.text = "";
  full.redacted = true;
  full.length = 8;
  full.combo = "ctrl+c";
  full.direction = "down";
  full.amount = 2;
  full.window = RecordedWindow{"notepad.exe", "Editor", "Notepad"};
  full.element =
      RecordedElement{"OK", "Button", "1", "Button", std::array<std::int64_t, 4>{0, 0, 10, 10}};
  full.screenshot = ImageRef{"rec:rec1:shot:1", 640, 480, 1};
  // The events are copied into the record here, so changing full afterwards affects want but not
  // ev.
  RecordingEvents ev{"rec:rec1:events:1", "rec1", {minimal, full}};
  // Millis are read back with their offset; the truncated digit is gone for good.
  full.ts = Millis(T("2025-03-01T10:15:30.123Z"), 2 * 3600);
  // RoundTrip cannot be used, since the record read back equals this one and not the one that was
  // written.
  RecordingEvents want{"rec:rec1:events:1", "rec1", {minimal, full}};
  std::string text = Encode(ev);
  EXPECT_EQ(
      text,
      R"({"type":"recording.events","idempotency_key":"rec:rec1:events:1","recording_id":"rec1","events":[)"
      R"({"seq":1,"ts":"2025-03-01T10:15:30.000Z","kind":"gap"},)"
      R"({"seq":2,"ts":"2025-03-01T12:15:30.123+02:00","kind":"drag","x":1,"y":2,"to_x":3,"to_y":0,)"
      R"("button":"left","clicks":1,"modifiers":["ctrl"],"text":"","redacted":true,"length":8,)"
      R"("combo":"ctrl+c","direction":"down","amount":2,)"
      R"("window":{"process":"notepad.exe","title":"Editor","class":"Notepad"},)"
      R"("element":{"name":"OK","control_type":"Button","automation_id":"1","class":"Button","rect":[0,0,10,10]},)"
      R"("screenshot":{"upload_key":"rec:rec1:shot:1","width":640,"height":480,"scale":1.0}}]})");
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(std::get<RecordingEvents>(*back) == want);
}

TEST(Millis, ThreeDigitsTruncatedUTCOrOffset) {
  RecordedEvent e;
  e.seq = 1;
  e.kind = "click";
  // The fourth digit is cut off, so .1239 gives .123.
  e.ts = T("2025-03-01T10:15:30.1239Z");
  EXPECT_EQ(ToJson(e)["ts"], "2025-03-01T10:15:30.123Z");
  // The offset is -19800 seconds, so 10:15:30 becomes 04:45:30. The fraction .999999 gives .999;
  // rounding would have carried into the next second.
  e.ts = Millis(T("2025-03-01T10:15:30.999999Z"), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(ToJson(e)["ts"], "2025-03-01T04:45:30.999-05:30");
  // Reading takes any RFC 3339 text: more digits, none, or an offset.
  for (auto [in, want] : std::vector<std::pair<std::string, Millis>>{
           {"2025-03-01T10:15:30Z", Millis(T("2025-03-01T10:15:30Z"))},
           {"2025-03-01T10:15:30.123456789Z", Millis(T("2025-03-01T10:15:30.123456789Z"))},
           {"2025-03-01T11:15:30.5+01:00", Millis(T("2025-03-01T10:15:30.5Z"), 3600)}}) {
    // The message has no idempotency_key and no recording_id, and Decode is still expected to
    // accept it.
    auto m = Decode(R"({"type":"recording.events","events":[{"seq":1,"kind":"key","ts":")" + in +
                    "\"}]}");
    ASSERT_TRUE(m) << m.error();
    // The offset is compared along with the instant: the third text is 10:15:30.5 UTC and must
    // come back with 3600.
    EXPECT_TRUE(std::get<RecordingEvents>(*m).events[0].ts == want) << in;
  }
}

TEST(Encode, Sync) {
  // One nanosecond past the second, the smallest step nine digits can show, so any loss of
  // precision on the way changes the text.
  Time ts = T("2025-03-01T10:15:30.000000001Z");
  RoundTrip(
      SyncMoved{"k1", "s1", "a/b.txt", "c/b.txt", "ab12", ts},
      R"({"type":"sync.moved","idempotency_key":"k1","scope_id":"s1","from":"a/b.txt","to":"c/b.txt",)"
      R"("sha256":"ab12","ts":"2025-03-01T10:15:30.000000001Z"})");
  // Nothing is left out of a default record here: the strings are written as "" and the time as
  // the Unix epoch.
  RoundTrip(
      SyncMoved{},
      R"({"type":"sync.moved","idempotency_key":"","scope_id":"","from":"","to":"","sha256":"",)"
      R"("ts":"1970-01-01T00:00:00Z"})");
  RoundTrip(SyncDeleted{"k2", "s1", "a/b.txt", ts},
            R"({"type":"sync.deleted","idempotency_key":"k2","scope_id":"s1","rel_path":"a/b.txt",)"
            R"("ts":"2025-03-01T10:15:30.000000001Z"})");
  // The size is 5 GiB, more than 32 bits can hold, so it fails if the value is narrowed anywhere
  // on the way.
  RoundTrip(SyncSkipped{"k3", "s1", "big.iso", "too_large", 5368709120LL, ts},
            R"({"type":"sync.skipped","idempotency_key":"k3","scope_id":"s1","rel_path":"big.iso",)"
            R"("reason":"too_large","size":5368709120,"ts":"2025-03-01T10:15:30.000000001Z"})");
  // An empty reason and a size of 0 are both written, unlike the reason of run.state.
  RoundTrip(
      SyncSkipped{"k3", "s1", "", "", 0, ts},
      R"({"type":"sync.skipped","idempotency_key":"k3","scope_id":"s1","rel_path":"","reason":"",)"
      R"("size":0,"ts":"2025-03-01T10:15:30.000000001Z"})");
}

TEST(Encode, TextThatIsNotUTF8IsRepairedNotRefused) {
  // Window titles and process names come from the OS and may hold broken sequences.
  RunStep s;
  // A hex escape takes in every hex digit that follows it; the dot ends this one after ff.
  s.target = StepTarget{"a\xff.exe", "", "", std::nullopt};
  std::string text = Encode(s);
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the characters around it
  // stay. The record therefore does not read back equal, so only successful decoding is checked.
  EXPECT_NE(text.find("\"process\":\"a\xEF\xBF\xBD.exe\""), std::string::npos) << text;
  EXPECT_TRUE(Decode(text));
}

TEST(Encode, AMessageVariantWritesItsRecord) {
  // Encode on the variant must give the same text as Encode on the record inside it.
  Message m = RunCancel{"r1", ""};
  EXPECT_EQ(Encode(m), R"({"type":"run.cancel","run_id":"r1"})");
  EXPECT_EQ(TypeOf(m), "run.cancel");
}

}  // namespace
}  // namespace tobrinel::protocol
