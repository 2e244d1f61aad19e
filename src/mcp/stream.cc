/*
 * Cuts a byte stream into length-capped lines and provides an in-memory pipe. LineReader collects
 * chunks in a buffer, hands out one line per call and keeps the rest for the next call; an
 * over-long line is reported once and its remainder skipped. The pipe's two ends share one
 * mutex-guarded state, so either can be used from its own thread and outlive the Pipe.
 */
#include "mcp/stream.h"

#include <algorithm>
#include <deque>

namespace tobrinel::mcp {

const Error& ErrLineTooLong() {
  static const Error e("mcp: message line too long");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error e("mcp: write to closed pipe");
  return e;
}

namespace {
// Bytes requested per read. The buffer is at or below the cap before each read, so it exceeds the
// cap by at most this much.
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

// A cap of 0 is raised to 1.
LineReader::LineReader(ByteReader& in, std::size_t max_line)
    : in_(in), max_(max_line == 0 ? 1 : max_line) {}

Result<std::optional<std::string>> LineReader::ReadLine() {
  for (;;) {
    // Starting at scanned_ avoids searching the same bytes again after each chunk of a long line.
    std::size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (discarding_) {
        // The tail of an over-long line: drop it with its newline and start afresh.
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        discarding_ = false;
        continue;
      }
      // The newline is already buffered, so there is nothing left to discard. With a cap of 5,
      // "abcdefg\nhi\n" fails once (newline at 7) and the next call returns "hi". A "\r" counts
      // towards the cap, as it is removed later.
      if (nl > max_) {
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Fail(ErrLineTooLong());
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (discarding_) {
      buf_.clear();
      scanned_ = 0;
    } else if (buf_.size() > max_) {
      // Report at once instead of after the newline: the peer may never send one.
      buf_.clear();
      scanned_ = 0;
      discarding_ = true;
      return Fail(ErrLineTooLong());
    }
    // Checked after the search above, so lines still in the buffer are returned before the end is
    // reported.
    if (eof_) {
      if (buf_.empty() || discarding_) {
        buf_.clear();
        return std::optional<std::string>();
      }
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    std::size_t old = buf_.size();
    // The buffer is enlarged first so that the stream can write straight into it, then cut back to
    // what arrived. On failure the old size is restored, or the filler bytes would pass for input.
    buf_.resize(old + kChunk);
    auto n = in_.Read(buf_.data() + old, kChunk);
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + std::min(*n, kChunk));
    // The loop runs once more after this, which returns an unterminated last line before the end
    // of the stream.
    if (*n == 0) eof_ = true;
  }
}

Error WriteLine(ByteWriter& out, std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line);
  framed.push_back('\n');
  return out.Write(framed);
}

// ---- Pipe ----

struct Pipe::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> bytes;
  bool write_closed = false;
  bool read_closed = false;
};

namespace {

class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe::State> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::unique_lock<std::mutex> l(s_->mu);
    // Both close flags are part of the condition, so closing either side wakes a blocked reader.
    s_->cv.wait(l, [&] { return !s_->bytes.empty() || s_->write_closed || s_->read_closed; });
    if (s_->read_closed) return 0;
    // Once the writer has closed, remaining bytes are still delivered; when none are left, k is 0
    // and signals the end.
    std::size_t k = std::min(n, s_->bytes.size());
    std::copy_n(s_->bytes.begin(), k, buf);
    s_->bytes.erase(s_->bytes.begin(), s_->bytes.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }

 private:
  std::shared_ptr<Pipe::State> s_;
};

class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe::State> s) : s_(std::move(s)) {}
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->read_closed) return ErrClosedPipe();
    if (s_->write_closed) return Error("mcp: write after close");
    s_->bytes.insert(s_->bytes.end(), data.begin(), data.end());
    s_->cv.notify_all();
    return Error();
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->write_closed = true;
    s_->cv.notify_all();
    return Error();
  }

 private:
  std::shared_ptr<Pipe::State> s_;
};

}  // namespace

Pipe::Pipe() : s_(std::make_shared<State>()) {}
Pipe::~Pipe() = default;

// Each call makes another end over the same state. Destroying an end doesn't close the stream;
// that takes Close, CloseRead or CloseWrite.
std::unique_ptr<ByteReader> Pipe::TakeReader() { return std::make_unique<PipeReader>(s_); }
std::unique_ptr<ByteWriter> Pipe::TakeWriter() { return std::make_unique<PipeWriter>(s_); }

void Pipe::CloseRead() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->read_closed = true;
  // Unread bytes are dropped, since reads return 0 from now on.
  s_->bytes.clear();
  s_->cv.notify_all();
}

void Pipe::CloseWrite() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->write_closed = true;
  s_->cv.notify_all();
}

}  // namespace tobrinel::mcp
