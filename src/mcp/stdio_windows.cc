/*
 * Implements the byte streams over Windows handles with blocking ReadFile and WriteFile calls.
 * Error codes for a vanished peer are mapped to the meanings the stream interface defines: end of
 * stream for a reader, ErrClosedPipe for a writer. As an ownership flag decides who closes the
 * handle, the standard handles outlive the objects made for them.
 */
#include <windows.h>

#include <string>

#include "base/win.h"
#include "mcp/stdio.h"

namespace tobrinel::mcp {
namespace {

class HandleReader final : public ByteReader {
 public:
  HandleReader(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleReader() override {
    if (owned_) CloseHandle(h_);
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // ReadFile takes a 32-bit count. Without the cap of 0x10000000 (256 MiB), a request of
    // 0x100000000 bytes would be cut to 0, and a read of 0 bytes looks like the end of the stream.
    DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(h_, buf, want, &got, nullptr)) {
      // Fetched at once, because a later API call may overwrite the thread's last error.
      DWORD code = GetLastError();
      // The writing end was closed: the end of the stream.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
      return Fail(win::CodeError("mcp: read", "pipe", code));
    }
    return static_cast<std::size_t>(got);
  }

 private:
  HANDLE h_;
  bool owned_;
};

class HandleWriter final : public ByteWriter {
 public:
  HandleWriter(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleWriter() override { (void)Close(); }
  Error Write(std::string_view data) override {
    if (h_ == nullptr) return ErrClosedPipe();
    while (!data.empty()) {
      // Larger data goes out in several calls: 600 MiB is offered as 256, 256 and 88 MiB if each
      // write is complete.
      DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
      DWORD put = 0;
      if (!WriteFile(h_, data.data(), chunk, &put, nullptr)) {
        DWORD code = GetLastError();
        // Either code can report that the pipe's other end is closing or gone.
        if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) return ErrClosedPipe();
        return win::CodeError("mcp: write", "pipe", code);
      }
      data.remove_prefix(put);
    }
    return Error();
  }
  Error Close() override {
    if (h_ == nullptr) return Error();
    HANDLE h = h_;
    // A null handle marks the writer as closed, which makes a repeated Close succeed without
    // touching the handle and later writes fail.
    h_ = nullptr;
    if (owned_ && !CloseHandle(h)) return win::LastError("mcp: close", "pipe");
    return Error();
  }

 private:
  HANDLE h_;
  bool owned_;
};

}  // namespace

std::unique_ptr<ByteReader> NewFileReader(NativeFile f) {
  return std::make_unique<HandleReader>(reinterpret_cast<HANDLE>(f), true);
}
std::unique_ptr<ByteWriter> NewFileWriter(NativeFile f) {
  return std::make_unique<HandleWriter>(reinterpret_cast<HANDLE>(f), true);
}
std::unique_ptr<ByteReader> StdinReader() {
  return std::make_unique<HandleReader>(GetStdHandle(STD_INPUT_HANDLE), false);
}
std::unique_ptr<ByteWriter> StdoutWriter() {
  return std::make_unique<HandleWriter>(GetStdHandle(STD_OUTPUT_HANDLE), false);
}

}  // namespace tobrinel::mcp
