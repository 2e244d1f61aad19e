// Byte streams over the operating system's pipes and standard streams (stdio_posix.cc,
// stdio_windows.cc).
#pragma once

#include <cstdint>
#include <memory>

#include "mcp/stream.h"

namespace tobrinel::mcp {

// A file descriptor (POSIX) or HANDLE (Windows) of a pipe or file.
using NativeFile = std::intptr_t;

// Reading and writing ends that own `f` and close it when destroyed (the writer also on Close).
// The writer never raises SIGPIPE: a write to a pipe whose reader is gone fails with
// ErrClosedPipe. The reader treats a broken pipe as the end of the stream.
std::unique_ptr<ByteReader> NewFileReader(NativeFile f);
std::unique_ptr<ByteWriter> NewFileWriter(NativeFile f);

// This process's standard input and output; these objects never close them.
std::unique_ptr<ByteReader> StdinReader();
std::unique_ptr<ByteWriter> StdoutWriter();

}  // namespace tobrinel::mcp
