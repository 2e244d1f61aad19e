/*
 * Feeds message texts to Decode and checks the error text of those it refuses and the members of
 * those it takes. Decode works in steps whose order is tested here: nesting is bounded before the
 * JSON is parsed, and members are read before the record as a whole is checked. The form of an
 * error text tells which step refused. On success the result is a variant, from which the tests
 * take the message to see how null, absent, zero and repeated members come out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/messages.h"

namespace tobrinel::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives one string for both outcomes, so a table can compare plain text. A message that decodes
// against expectation shows up as, say, "decoded as run.batch", while the refusals wanted here
// start with "protocol: ".
std::string ErrorOf(std::string_view text) {
  auto m = Decode(text);
  if (m) return "decoded as " + std::string(TypeOf(*m));
  return m.error().Text();
}

// Once the type is known, the text has one of two forms. A member that cannot be read gives
// "protocol: decode", the type, the place and the problem; a record that breaks a rule has no
// "decode" in its text. Places count from 0, so target.rect[3] is the fourth element of rect
// inside target.
TEST(Decode, RefusalsWithExactTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A missing, null or empty type and a null document all end as the type "". In the row with
  // repeat 1.5 the first action is {}, which lacks an id, yet the text names actions[1].repeat:
  // the whole list is read before an action is checked. 9223372036854775808 is one more than a
  // signed 64-bit integer holds.
  const Case cases[] = {
      {"empty object", "{}", R"(protocol: unknown message type "")"},
      {"no type", R"({"run_id":"r1"})", R"(protocol: unknown message type "")"},
      {"null type", R"({"type":null})", R"(protocol: unknown message type "")"},
      {"null document", "null", R"(protocol: unknown message type "")"},
      {"empty type", R"({"type":""})", R"(protocol: unknown message type "")"},
      {"unknown type", R"({"type":"foo"})", R"(protocol: unknown message type "foo")"},
      {"type in capitals", R"({"type":"Run.Batch"})",
       R"(protocol: unknown message type "Run.Batch")"},
      {"type with quotes and a newline", R"({"type":"a\"b\nc"})",
       R"(protocol: unknown message type "a\"b\nc")"},
      {"type not a string", R"({"type":5})", "protocol: type: expected a string, got number"},
      {"array", R"([{"type":"hello"}])", "protocol: message: expected an object, got array"},
      // run.state
      {"run.state unknown state", R"({"type":"run.state","state":"halted","by":"user"})",
       R"(protocol: run.state: invalid state "halted" or by "user")"},
      {"run.state unknown by", R"({"type":"run.state","state":"paused","by":"admin"})",
       R"(protocol: run.state: invalid state "paused" or by "admin")"},
      {"run.state agent without session reason",
       R"({"type":"run.state","state":"paused","by":"agent","reason":"coffee"})",
       R"(protocol: run.state: by=agent needs a session reason, got "coffee")"},
      {"run.state agent without reason", R"({"type":"run.state","state":"stopped","by":"agent"})",
       R"(protocol: run.state: by=agent needs a session reason, got "")"},
      // recording.state
      {"recording.state unknown state",
       R"({"type":"recording.state","state":"halted","by":"user"})",
       R"(protocol: recording.state: invalid state "halted" or by "user")"},
      // run.active
      {"run.active without run_id", R"({"type":"run.active","active":true})",
       "protocol: run.active: run.active: missing run_id"},
      {"run.active without active", R"({"type":"run.active","run_id":"r1"})",
       "protocol: run.active: run.active: missing active"},
      {"run.active with null active", R"({"type":"run.active","run_id":"r1","active":null})",
       "protocol: run.active: run.active: missing active"},
      // run.waiting
      {"run.waiting without run_id", R"({"type":"run.waiting","waiting":true,"reason":"approval"})",
       "protocol: run.waiting: run.waiting: missing run_id"},
      {"run.waiting true without reason", R"({"type":"run.waiting","run_id":"r1","waiting":true})",
       R"(protocol: run.waiting: run.waiting: reason "")"},
      {"run.waiting false with other reason",
       R"({"type":"run.waiting","run_id":"r1","waiting":false,"reason":"lunch"})",
       R"(protocol: run.waiting: run.waiting: reason "lunch")"},
      // recording.events
      {"recording.events without events", R"({"type":"recording.events","recording_id":"x"})",
       "protocol: recording.events: no events"},
      {"recording.events seq 0",
       R"({"type":"recording.events","events":[{"seq":1,"kind":"click"},{"seq":0,"kind":"key"}]})",
       R"(protocol: recording.events: invalid event seq 0 kind "key")"},
      {"recording.events unknown kind",
       R"({"type":"recording.events","events":[{"seq":4,"kind":"hover"}]})",
       R"(protocol: recording.events: invalid event seq 4 kind "hover")"},
      // run.batch: one bad action refuses the whole batch
      {"run.batch second action bad",
       R"({"type":"run.batch","run_id":"r1","batch_id":"b1","actions":[)"
       R"({"id":"a1","kind":"click","x":1,"y":2},{"id":"a2","kind":"scroll","x":1,"y":2,"direction":"down"}]})",
       "protocol: action a2 (scroll): amount must be >= 1"},
      {"run.batch action without id", R"({"type":"run.batch","actions":[{"kind":"snapshot"}]})",
       "protocol: action: missing id"},
      {"run.batch null action", R"({"type":"run.batch","actions":[null]})",
       "protocol: action: missing id"},
      // reading errors name the type and the place
      {"string for integer",
       R"({"type":"run.batch","actions":[{"id":"a1","kind":"click","x":"10","y":2}]})",
       R"(protocol: decode run.batch: actions[0].x: expected an integer, got string)"},
      {"fraction for integer", R"({"type":"run.batch","actions":[{},{"id":"a","repeat":1.5}]})",
       R"(protocol: decode run.batch: actions[1].repeat: expected an integer, got number 1.5)"},
      {"integer beyond 64 bits", R"({"type":"sync.skipped","size":9223372036854775808})",
       R"(protocol: decode sync.skipped: size: integer 9223372036854775808 out of range)"},
      {"region of three",
       R"({"type":"run.batch","actions":[{"id":"a","kind":"zoom","region":[0,0,1]}]})",
       R"(protocol: decode run.batch: actions[0].region: expected an array of four integers, got an array of 3)"},
      {"region element",
       R"({"type":"run.batch","actions":[{"id":"a","kind":"zoom","region":[0,0,1,true]}]})",
       R"(protocol: decode run.batch: actions[0].region[3]: expected an integer, got boolean)"},
      {"actions not a list", R"({"type":"run.batch","actions":{}})",
       R"(protocol: decode run.batch: actions: expected an array, got object)"},
      {"action not an object", R"({"type":"run.batch","actions":["click"]})",
       R"(protocol: decode run.batch: actions[0]: expected an object, got string)"},
      {"bool as string", R"({"type":"run.active","run_id":"r","active":"true"})",
       R"(protocol: decode run.active: active: expected a boolean, got string)"},
      {"bad time", R"({"type":"heartbeat","ts":"yesterday"})",
       R"(protocol: decode heartbeat: ts: time: cannot parse "yesterday" as RFC 3339)"},
      {"no such month", R"({"type":"heartbeat","ts":"2025-13-01T00:00:00Z"})",
       R"(protocol: decode heartbeat: ts: time: value out of range)"},
      {"nested object", R"({"type":"run.step","target":{"rect":[1,2,3,"4"]}})",
       R"(protocol: decode run.step: target.rect[3]: expected an integer, got string)"},
      {"deep place",
       R"({"type":"recording.events","events":[{"seq":1,"kind":"click","screenshot":{"width":"9"}}]})",
       R"(protocol: decode recording.events: events[0].screenshot.width: expected an integer, got string)"},
      {"modifier not a string", R"({"type":"run.batch","actions":[{"modifiers":["ctrl",1]}]})",
       R"(protocol: decode run.batch: actions[0].modifiers[1]: expected a string, got number 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.name;
}

// The message has two faults: run_id is a number and active is missing. The word "decode" in the
// wanted text shows that reading refused it; the record check would have said "missing active".
TEST(Decode, ReadingRefusalsBeatRecordChecks) {
  // A text that has a bad member and fails its check is refused for the member (step order).
  EXPECT_EQ(ErrorOf(R"({"type":"run.active","run_id":5})"),
            "protocol: decode run.active: run_id: expected a string, got number 5");
}

// Only the start is compared, as the rest is the JSON reader's wording. Two entries fail for less
// plain reasons: \xff is not UTF-8, and 1e400 is correct syntax but too large for a double.
TEST(Decode, NotJSON) {
  for (const char* bad : {"", "{", "{\"type\":\"hello\",}", "hello", "{\"type\":\"hello\"} x",
                          "{\"type\":\"a\xff\"}", "[1e400]"}) {
    auto m = Decode(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_THAT(m.error().Text(), StartsWith("protocol: ")) << bad;
    // nlohmann::json puts a tag such as [json.exception.parse_error.101] in front of its messages,
    // and Decode has to drop it.
    EXPECT_THAT(m.error().Text(), ::testing::Not(HasSubstr("json.exception"))) << m.error();
  }
}

TEST(Decode, ReaderErrorsQuoteNoInput) {
  // The reader's own message ends with what it read last: here the text to be typed. The error is
  // logged and echoed to the server, so it keeps the position and the problem only.
  const std::string batch = R"({"type":"run.batch","actions":[{"kind":"type","text":"hunter2)";
  struct Case {
    std::string text, want;
  } cases[] = {
      {batch + "\n\"}]}",
       "protocol: parse error at line 2, column 0: syntax error while parsing value - invalid "
       "string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {batch + "\\q\"}]}",
       "protocol: parse error at line 1, column 63: syntax error while parsing value - invalid "
       "string: forbidden character after backslash"},
      {"[1e400]", "protocol: number overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.text), c.want) << c.text;
  }
}

// Shows where the checks stop. run.waiting needs a reason while waiting is true, not when it is
// false; by=agent is held to session reasons in run.state but not in recording.state; event
// numbers may go down, here from 5 to 3; and a batch may have an empty list of actions or none.
TEST(Decode, AcceptedEdgeCases) {
  const char* good[] = {
      R"({"type":"run.waiting","run_id":"r1","waiting":false})",
      R"({"type":"run.waiting","run_id":"r1","waiting":false,"reason":"checkpoint"})",
      R"({"type":"run.waiting","run_id":"r1","waiting":true,"reason":"checkpoint"})",
      R"({"type":"run.state","state":"paused","by":"agent","reason":"session_logoff"})",
      R"({"type":"run.state","state":"stopped","by":"server","reason":"anything at all"})",
      R"({"type":"recording.state","state":"failed","by":"agent","reason":"free"})",
      R"({"type":"recording.events","events":[{"seq":5,"kind":"type"},{"seq":3,"kind":"drag"}]})",
      R"({"type":"run.batch","run_id":"r1","batch_id":"b1","actions":[]})",
      R"({"type":"run.batch","run_id":"r1","batch_id":"b1"})",
      R"({"type":"run.batch","actions":[{"id":"a1","kind":"click","x":1,"y":2,"clicks":0}]})",
      // A far-future "never" is held at the end of the range of Time, not refused.
      R"({"type":"heartbeat","ts":"9999-12-31T23:59:59Z"})",
      // Messages without checks take missing members as empty.
      R"({"type":"hello"})",
      R"({"type":"run.cancel"})",
      R"({"type":"error"})",
  };
  // rfind with position 0 tests for the prefix alone, so the type that was decoded is not
  // compared.
  for (const char* text : good)
    EXPECT_EQ(ErrorOf(text).rfind("decoded as ", 0), 0u) << text << ": " << ErrorOf(text);
}

// active is an optional, so that a false on the wire differs from a member left out, which is
// refused with "missing active". IsActive then has to look at the value, not just at its presence.
TEST(Decode, RunActiveFalseIsPresentAndInactive) {
  auto m = Decode(R"({"type":"run.active","run_id":"r1","active":false})");
  ASSERT_TRUE(m) << m.error();
  const auto& ra = std::get<RunActive>(*m);
  EXPECT_TRUE(ra.active.has_value());
  EXPECT_FALSE(ra.IsActive());
}

// run_id comes twice, r0 and then r1, and the later one stays. A null counts like a member left
// out: batch_id becomes empty, region stays unset, and the null button does not make the click
// invalid. Unknown members are skipped inside an action as well as at the top.
TEST(Decode, UnknownKeysIgnoredNullsEmptyLastDuplicateWins) {
  auto m = Decode(
      R"({"type":"run.batch","run_id":"r0","extra":{"deep":[1,2,{"x":null}]},"run_id":"r1",)"
      R"("batch_id":null,"title":null,"actions":[{"id":"a1","kind":"click","x":0,"y":0,)"
      R"("button":null,"modifiers":null,"region":null,"seconds":null,"future_field":"x"}]})");
  ASSERT_TRUE(m) << m.error();
  const auto& b = std::get<RunBatch>(*m);
  EXPECT_EQ(b.run_id, "r1");
  EXPECT_EQ(b.batch_id, "");
  ASSERT_EQ(b.actions.size(), 1u);
  // x is an optional, and an unset one never equals 0, so this also proves that the 0 was kept as
  // a position.
  EXPECT_EQ(b.actions[0].x, 0);
  EXPECT_FALSE(b.actions[0].region);
  EXPECT_TRUE(b.actions[0].modifiers.empty());
}

// The first event sets text, length and x to empty or zero, the second leaves them out. With plain
// fields the two would look the same.
TEST(Decode, OptionalsTellAbsentFromZero) {
  auto m = Decode(
      R"({"type":"recording.events","events":[{"seq":1,"kind":"type","text":"","length":0,"x":0},)"
      R"({"seq":2,"kind":"type"}]})");
  ASSERT_TRUE(m) << m.error();
  const auto& ev = std::get<RecordingEvents>(*m).events;
  EXPECT_EQ(ev[0].text, std::optional<std::string>(""));
  EXPECT_EQ(ev[0].length, std::optional<std::int64_t>(0));
  EXPECT_EQ(ev[0].x, std::optional<std::int64_t>(0));
  EXPECT_FALSE(ev[0].y);
  EXPECT_FALSE(ev[1].text);
  EXPECT_FALSE(ev[1].length);
}

// An integer is accepted for seconds and read as a double, and -0 is taken as 0. The batch also
// has to pass validation, which accepts a repeat of 0 and the extreme coordinates.
TEST(Decode, NumbersAsTheWireWritesThem) {
  auto m = Decode(
      R"({"type":"run.batch","actions":[{"id":"w","kind":"wait","seconds":1},)"
      R"({"id":"x","kind":"wait","seconds":0.25},{"id":"k","kind":"key","combo":"a","repeat":-0},)"
      R"({"id":"c","kind":"click","x":-9223372036854775808,"y":9223372036854775807}]})");
  ASSERT_TRUE(m) << m.error();
  const auto& a = std::get<RunBatch>(*m).actions;
  EXPECT_EQ(a[0].seconds, 1.0);
  EXPECT_EQ(a[1].seconds, 0.25);
  EXPECT_EQ(a[2].repeat, 0);
  // These values must not pass through a double: with 53 bits of precision it would turn
  // 9223372036854775807 into 9223372036854775808.
  EXPECT_EQ(a[3].x, INT64_MIN);
  EXPECT_EQ(a[3].y, INT64_MAX);
}

// Text, arrays and objects are kept as parsed JSON, but a null is read as no output at all.
TEST(Decode, OutputKeepsAnyJSONValue) {
  auto m = Decode(
      R"({"type":"run.result","results":[{"id":"a","ok":true,"output":"text"},)"
      R"({"id":"b","ok":true,"output":[1,{"k":false}]},{"id":"c","ok":true,"output":null}]})");
  ASSERT_TRUE(m) << m.error();
  const auto& r = std::get<RunResult>(*m).results;
  EXPECT_EQ(r[0].output, nlohmann::json("text"));
  EXPECT_EQ(r[1].output, nlohmann::json::parse(R"([1,{"k":false}])"));
  EXPECT_FALSE(r[2].output);
}

// The million brackets at the end are never closed, so they are not JSON either. The wanted text
// still speaks of nesting, because the depth is counted before the parser runs.
TEST(Decode, NestingIsBoundedBeforeParsing) {
  // A result's output nested `levels` deep in all; brackets inside strings do not count.
  auto nested = [](int levels, std::string_view open, std::string_view close) {
    // Three levels are open at this point: the message, the results list and the result. The loops
    // therefore start at 3 and add levels - 3 more, which is 125 for a depth of 128.
    std::string text = R"({"type":"run.result","results":[{"id":"a","ok":true,"output":)";
    for (int i = 3; i < levels; ++i) text += open;
    // The innermost value is a string of six brackets. If they counted, the text at exactly the
    // limit would be refused.
    text += R"("[[[{{{")";
    for (int i = 3; i < levels; ++i) text += close;
    return text + "}]}";
  };
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}}) {
    EXPECT_EQ(ErrorOf(nested(kMaxNesting, open, close)), "decoded as run.result") << open;
    // One level above the limit is already refused. The wanted text spells out 128, so a change of
    // kMaxNesting has to be made there too.
    EXPECT_EQ(ErrorOf(nested(kMaxNesting + 1, open, close)),
              "protocol: message nested deeper than 128 levels")
        << open;
  }
  // Far deeper than any stack could take recursively.
  EXPECT_EQ(ErrorOf(std::string(1000000, '[')), "protocol: message nested deeper than 128 levels");
  auto deep = Decode(nested(kMaxNesting, "[", "]"));
  ASSERT_TRUE(deep);
  // A message at the limit must survive being written and read again, so Encode may add no level
  // of its own.
  EXPECT_TRUE(Decode(Encode(*deep)));
}

// A repeat of 51 can be read, so it is the action's check that refuses it. Cause gives that error
// without the "protocol: " in front, and a caller need not cut it out of the text.
TEST(Decode, TypeErrorsWrapTheReaderError) {
  auto m =
      Decode(R"({"type":"run.batch","actions":[{"id":"a","kind":"key","combo":"x","repeat":51}]})");
  ASSERT_FALSE(m);
  // The action's own error stays recognisable through the wrapping.
  ASSERT_TRUE(m.error().Cause());
  EXPECT_EQ(m.error().Cause().Text(), "action a (key): repeat must be 1..50");
}

}  // namespace
}  // namespace tobrinel::protocol
