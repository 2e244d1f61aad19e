/*
 * Converts between UTF-8 strings and paths, and reads or replaces whole files, reporting failures
 * as Error values. Replacing a file depends on the order of its steps: write the temporary, rename
 * it, then sync the directory.
 */
#include "base/files.h"

#include <fstream>
#include <system_error>

#include "base/sys.h"

namespace tobrinel {

std::filesystem::path ToPath(std::string_view utf8) {
  // A plain char string would be read in the native narrow encoding, which on Windows need not be
  // UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromPath(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string JoinPath(std::string_view a, std::string_view b) { return FromPath(ToPath(a) / ToPath(b)); }

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  if (Error e = sys::WriteFileSync(tmp, data, kFileMode)) return e;
  // The removal takes an error_code so that its own failure cannot replace the rename's error.
  if (Error e = sys::Rename(tmp, path)) {
    std::error_code ec;
    std::filesystem::remove(ToPath(tmp), ec);
    return e;
  }
  // Until the directory is synced the rename itself may be lost in a crash, leaving the old file.
  std::filesystem::path dir = ToPath(path).parent_path();
  // A bare name such as "state" has an empty parent, which means the current directory.
  return sys::SyncDir(dir.empty() ? std::string(".") : FromPath(dir));
}

Error MkdirAll(const std::string& path, unsigned mode) { return sys::MkdirAll(path, mode); }

Result<std::string> ReadFileCapped(const std::string& path, std::uint64_t max_bytes) {
  std::ifstream in(ToPath(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(ToPath(path), ec)) {
      // Wrapping the sentinel makes Is(err, ErrNotExist()) true for the caller.
      return Fail(Error::WrapText("open " + path + ": " + ErrNotExist().Text(), ErrNotExist()));
    }
    return Fail(Error("open " + path + ": cannot read"));
  }
  std::string out;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    // Tested before appending: with a limit of 100, 100 bytes pass and 101 fail, even if the file
    // grows during the read.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      return Fail(Error("read " + path + ": file larger than " + std::to_string(max_bytes) +
                        " bytes"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (in.bad()) return Fail(Error("read " + path + ": I/O error"));
  return out;
}

}  // namespace tobrinel
