/*
 * Checks the layers beneath an MCP connection one by one: cutting a byte stream into capped lines,
 * the in-memory pipe, parsing and encoding JSON-RPC messages, and converting tool results to and
 * from JSON. Two fake readers supply the bytes, one at chosen read boundaries and one without
 * holding a huge line in memory; both report the end by returning 0. ReadAll turns what LineReader
 * gives back into a plain list that a table of cases can be compared with.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/stream.h"
#include "mcp/types.h"

namespace tobrinel::mcp {
namespace {

// Hands out the given chunks one Read at a time, then the end of the stream.
class ChunkReader final : public ByteReader {
 public:
  // No chunk may be empty, since Read would return 0 for it and so end the stream early.
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    std::size_t k = std::min(n, c.size());
    c.copy(buf, k);
    c.erase(0, k);
    // A chunk longer than n stays in front with its remainder, so one chunk can take several reads
    // but two are never joined in one.
    if (c.empty()) chunks_.pop_front();
    return k;
  }

 private:
  std::deque<std::string> chunks_;
};

// `size` bytes of 'x' produced on the fly (nothing is held), then "\n" and `tail`.
class HugeLineReader final : public ByteReader {
 public:
  HugeLineReader(std::size_t size, std::string tail) : left_(size), tail_("\n" + tail) {}
  // Filler and tail never share a read: with 10 filler bytes and n = 4 the reads give 4, 4 and 2,
  // and the newline opens the next one. Once the tail is used up, k is 0, which is the end.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ > 0) {
      std::size_t k = std::min(n, left_);
      std::fill_n(buf, k, 'x');
      left_ -= k;
      return k;
    }
    std::size_t k = std::min(n, tail_.size());
    tail_.copy(buf, k);
    tail_.erase(0, k);
    return k;
  }

 private:
  std::size_t left_;
  std::string tail_;
};

// Every line (or "<too long>") until the end.
std::vector<std::string> ReadAll(LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto line = r.ReadLine();
    // Three outcomes are kept apart: an error for a line over the cap, an empty optional for the
    // end, and a text, which may itself be empty for a blank line.
    if (!line) {
      EXPECT_TRUE(Is(line.error(), ErrLineTooLong())) << line.error();
      out.push_back("<too long>");
      // Goes on after the error, which relies on the reader skipping the rest of the long line and
      // resuming at the next.
      continue;
    }
    if (!*line) return out;
    out.push_back(**line);
  }
}

TEST(LineReaderTest, SplitsLinesWhateverTheReadBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max;
    std::vector<std::string> want;
  };
  // The cap counts the bytes before the newline: with 5, "12345" passes and "123456" does not. A
  // long line spread over three reads must still give a single marker, and a "\r" is dropped even
  // when its "\n" comes in the next read.
  const Case cases[] = {
      {"one per read", {"a\n", "b\n"}, 10, {"a", "b"}},
      {"split inside a line", {"ab", "c\nd", "e\n"}, 10, {"abc", "de"}},
      {"several in one read", {"a\nb\n\nc\n"}, 10, {"a", "b", "", "c"}},
      {"crlf", {"a\r\n", "b\r", "\n"}, 10, {"a", "b"}},
      {"last line without newline", {"a\nb"}, 10, {"a", "b"}},
      {"exactly the cap", {"12345\n"}, 5, {"12345"}},
      {"over the cap, then on", {"123456\nok\n"}, 5, {"<too long>", "ok"}},
      {"over the cap across reads", {"123", "456", "789\nok\n"}, 5, {"<too long>", "ok"}},
      {"over the cap at the end", {"1234567"}, 5, {"<too long>"}},
      {"empty stream", {}, 5, {}},
  };
  for (const auto& c : cases) {
    // The line reader works on this object, so it is declared first and outlives it.
    ChunkReader in(c.chunks);
    LineReader r(in, c.max);
    EXPECT_EQ(ReadAll(r), c.want) << c.name;
  }
}

TEST(LineReaderTest, HundredMegabyteLineIsSkippedWithoutKeepingIt) {
  HugeLineReader in(100u << 20, "{\"after\":1}\n");
  // No cap is given, so this also shows that the default one lies below 100 MB.
  LineReader r(in);
  auto first = r.ReadLine();
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), ErrLineTooLong()));
  auto next = r.ReadLine();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "{\"after\":1}");
}

TEST(PipeTest, EndsAndBreaks) {
  Pipe p;
  auto r = p.TakeReader();
  auto w = p.TakeWriter();
  // Nothing is reading yet and there is only this thread, so the pipe has to hold the line itself
  // for the write to return.
  ASSERT_FALSE(WriteLine(*w, "hi"));
  // Closing the write end must not lose what is already in the pipe: the line still comes out
  // before the end does.
  p.CloseWrite();
  LineReader lines(*r);
  auto a = lines.ReadLine();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "hi");
  auto end = lines.ReadLine();
  // The end is a successful result holding nothing, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  Pipe q;
  auto w2 = q.TakeWriter();
  q.CloseRead();
  EXPECT_TRUE(Is(w2->Write("x"), ErrClosedPipe()));
}

TEST(MessageTest, ParsesEveryKind) {
  auto req = ParseMessage(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->kind, Message::Kind::Request);
  EXPECT_EQ(req->id, Id(7));
  EXPECT_EQ(req->method, "tools/list");

  auto note = ParseMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->kind, Message::Kind::Notification);
  // Missing params are read as null, not as an empty object.
  EXPECT_TRUE(note->params.is_null());

  auto res = ParseMessage(R"({"jsonrpc":"2.0","id":"a-1","result":{"x":1}})");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->kind, Message::Kind::Result);
  EXPECT_EQ(res->id, Id(std::string("a-1")));
  EXPECT_EQ(res->result["x"], 1);

  // A null id is accepted in an error answer, though a request with one is refused.
  auto err = ParseMessage(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad","data":[1]}})");
  ASSERT_TRUE(err) << err.error();
  EXPECT_EQ(err->kind, Message::Kind::Error);
  EXPECT_TRUE(err->id.IsNull());
  EXPECT_EQ(err->error.code, kParseError);
  EXPECT_EQ(err->error.message, "bad");
  EXPECT_EQ(err->error.data, Json::array({1}));
}

TEST(MessageTest, RefusesWhatIsNoMessage) {
  struct Case {
    const char* line;
    int code;
  };
  // Text that is not JSON, including invalid UTF-8 inside a string, gives kParseError; valid JSON
  // of the wrong shape gives kInvalidRequest. The large numbers test the ranges:
  // 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit id, and 99999999999 does not fit
  // a 32-bit code.
  const Case cases[] = {
      {"", kParseError},
      {"{", kParseError},
      {"not json", kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xff\"}", kParseError},
      {"[1,2]", kInvalidRequest},
      {"42", kInvalidRequest},
      {R"({"id":1,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","result":{}})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":""}})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":""}})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":99999999999,"message":""}})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", kInvalidRequest},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.line);
    ASSERT_FALSE(m) << c.line;
    const auto* f = As<ParseFailure>(m.error());
    // Must stop the test on failure, because f is dereferenced next.
    ASSERT_NE(f, nullptr) << c.line;
    EXPECT_EQ(f->code, c.code) << c.line << ": " << m.error();
    EXPECT_EQ(m.error().Text().rfind("mcp: ", 0), 0u) << m.error();
  }
  // The id of an invalid request is kept for the error answer.
  auto m = ParseMessage(R"({"jsonrpc":"2.0","id":"q","method":7})");
  ASSERT_FALSE(m);
  EXPECT_EQ(As<ParseFailure>(m.error())->id, Id(std::string("q")));
}

TEST(MessageTest, BoundsNestingAndValueCount) {
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  auto d = ParseJsonBounded(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "mcp: invalid JSON: nested too deeply");
  // Exactly at the limit is accepted; the text above goes one level further.
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJsonBounded(ok));
  // Brackets inside texts are text.
  std::string quoted(1000, '[');
  quoted.insert(quoted.begin(), '"');
  // Adds an escaped quote and then the closing one, so a scan that ignored the backslash would end
  // the string too early.
  quoted += "\\\"\"";
  EXPECT_TRUE(ParseJsonBounded(quoted));

  std::string wide = "[0";
  // Makes one zero more than the limit, counting the one already there: a limit of 3 would give
  // [0,0,0,0].
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) wide += ",0";
  wide += "]";
  auto w = ParseJsonBounded(wide);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "mcp: invalid JSON: too many values");
}

TEST(MessageTest, EncodesExactly) {
  // Whole texts can be compared because the keys come out in alphabetical order. Absent params are
  // left out, while an empty id is written as null.
  EXPECT_EQ(EncodeMessage(Message::Request(Id(1), "ping")),
            R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(
      EncodeMessage(Message::Notification("notifications/cancelled", Json{{"requestId", "r"}})),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r"}})");
  EXPECT_EQ(EncodeMessage(Message::Response(Id(std::string("s")), Json::object())),
            R"({"id":"s","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(EncodeMessage(Message::ErrorResponse(Id(), kMethodNotFound, "no")),
            R"({"error":{"code":-32601,"message":"no"},"id":null,"jsonrpc":"2.0"})");
  // Invalid UTF-8 from a tool's text is replaced rather than thrown.
  std::string enc = EncodeMessage(Message::Response(Id(2), Json{{"t", "a\xff"}}));
  // Parsing succeeds only if the stray byte was replaced, since ParseMessage refuses invalid
  // UTF-8.
  EXPECT_TRUE(ParseMessage(enc)) << enc;
}

TEST(TypesTest, ToolResultRoundTripAndShapes) {
  // The length is given because the bytes contain a NUL, at which a plain literal would be cut
  // off. Six bytes make exactly eight base64 characters, so no padding appears below.
  CallToolResult r{
      {ContentItem::Text("hello"), ContentItem::Image(std::string("\x89PNG\0\1", 6), "image/png")},
      true};
  Json j = ToJson(r);
  EXPECT_EQ(j["content"][1]["data"], "iVBORwAB");
  auto back = CallToolResultFromJson(j);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->content.size(), 2u);
  EXPECT_EQ(back->content[0].text, "hello");
  EXPECT_EQ(back->content[1].data, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(back->content[1].mime_type, "image/png");
  EXPECT_TRUE(back->is_error);

  // Unpadded base64 is taken; other kinds are kept by type only.
  auto loose = CallToolResultFromJson(Json::parse(
      R"({"content":[{"type":"image","data":"iVBORw","mimeType":"image/png"},
                     {"type":"audio","data":"AA==","mimeType":"audio/wav"}]})"));
  ASSERT_TRUE(loose) << loose.error();
  // Six characters carry 36 bits, of which 32 give the four bytes and the last 4 are left over.
  EXPECT_EQ(loose->content[0].data, "\x89PNG");
  EXPECT_EQ(loose->content[1].type, "audio");

  // Each text is valid JSON, so Json::parse accepts it and the refusal has to come from the check
  // of the shape.
  const char* bad[] = {
      R"([])",
      R"({})",
      R"({"content":{}})",
      R"({"content":[1]})",
      R"({"content":[{"type":"text"}]})",
      R"({"content":[{"type":"image","data":"***","mimeType":"image/png"}]})",
      R"({"content":[{"type":"image","data":"AA=="}]})",
      R"({"content":[],"isError":"yes"})",
  };
  for (const char* b : bad) EXPECT_FALSE(CallToolResultFromJson(Json::parse(b))) << b;
}

}  // namespace
}  // namespace tobrinel::mcp
