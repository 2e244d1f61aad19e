// The byte streams MCP runs over and the newline-delimited framing on top of them.
//
// MCP over stdio sends one JSON-RPC message per line (UTF-8, "\n" terminated, no embedded
// newlines). The peer is another program and may be broken or hostile, so a line is capped: the
// reader never holds more than the cap of one line in memory, whatever the peer writes.
//
// ByteReader and ByteWriter are the seam to the operating system: pipes of a child process,
// this process's own standard input and output (stdio_posix.cc, stdio_windows.cc) or, in tests,
// the in-memory Pipe below.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::mcp {

// The longest message line accepted: 64 MiB. A screenshot of several 4K monitors as base64 PNG
// stays well below it; anything longer is a broken or hostile peer.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// A source of bytes. Read blocks until at least one byte is there and returns how many it put
// into buf (at most n, n > 0); 0 means the stream has ended. REQUIRES: one reader at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A sink of bytes. Write writes all of `data` or fails. Close ends the stream (the peer reads the
// end); writes after Close fail. REQUIRES: one writer at a time (callers serialise).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

// "mcp: message line too long": a line longer than the reader's cap. The reader has skipped the
// line (up to its newline) without keeping it.
const Error& ErrLineTooLong();
// "mcp: write to closed pipe": the reading end is gone (the peer exited or closed its input).
const Error& ErrClosedPipe();

// Splits a byte stream into lines of at most `max_line` bytes, each without its "\n" (and
// without a "\r" before it). Memory stays below max_line plus one read buffer.
class LineReader {
 public:
  explicit LineReader(ByteReader& in, std::size_t max_line = kMaxLineBytes);

  // The next line; nullopt at the end of the stream (a last line without "\n" is still
  // returned). ErrLineTooLong for an over-long line, after which reading can go on with the next
  // line. Other errors are the stream's.
  Result<std::optional<std::string>> ReadLine();

 private:
  ByteReader& in_;
  std::size_t max_;
  std::string buf_;          // bytes read but not yet returned
  std::size_t scanned_ = 0;  // prefix of buf_ known to hold no "\n"
  bool discarding_ = false;  // skipping the rest of an over-long line
  bool eof_ = false;
};

// Writes `line` followed by "\n" in one Write.
Error WriteLine(ByteWriter& out, std::string_view line);

// An in-memory byte pipe: bytes written to Writer() come out of Reader(). Unbounded; for tests
// and in-process connections. Closing the writer ends the reader's stream once it has read what
// was written; CloseRead makes later writes fail (as a pipe whose reader is gone) and ends
// waiting reads with the end of the stream. Thread-safe.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Both ends stay valid while the Pipe lives; the unique_ptr variants share its state and may
  // outlive it.
  std::unique_ptr<ByteReader> TakeReader();
  std::unique_ptr<ByteWriter> TakeWriter();
  void CloseRead();
  void CloseWrite();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tobrinel::mcp
