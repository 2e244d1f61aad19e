/*
 * Keeps no copy of the secrets in memory: each operation takes the mutex, reads and checks the
 * whole file, and works on the parsed object. Get stops there, while Set and Delete change the
 * object and write it all back under the same lock, so two threads can't lose each other's
 * changes. A failed read ends the operation before anything is written, which leaves a damaged or
 * refused file as it was.
 */
#include "platform/linux/file_keyring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace tobrinel::platform {

namespace {

using Json = nlohmann::ordered_json;

// A keyring holds a handful of short secrets; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Keeps the permission and set-id bits and drops the file type: 0100644 gives "0644".
std::string Mode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

Error Errno(const std::string& op, const std::string& path, int err) {
  return Error("platform: keyring: " + op + " " + path + ": " + std::strerror(err));
}

// Owner-only, owned by us, of the expected kind.
Error CheckPrivate(const struct stat& st, const std::string& path, bool dir) {
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return Error("platform: keyring: " + path + " is not a " +
                 (dir ? "directory" : "regular file") + "; refusing to use it");
  }
  if (st.st_uid != ::geteuid()) {
    return Error("platform: keyring: " + path + " belongs to another user; refusing to use it");
  }
  // Tests group and other bits only: 0640 & 077 is 040 and is refused, while 0400 passes.
  if ((st.st_mode & 077) != 0) {
    return Error("platform: keyring: " + path + " is accessible by other users (mode " +
                 Mode(st.st_mode) + ", want " + (dir ? "0700" : "0600") + "); refusing to use it");
  }
  return Error();
}

class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(std::string dir)
      : dir_(std::move(dir)), path_(dir_.empty() ? "" : JoinPath(dir_, kKeyringFileName)) {}

  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    auto entries = Read();
    if (!entries) return entries.error();
    // Returning before Write means that deleting a missing key creates neither directory nor file.
    if (!entries->contains(key)) return Error();
    entries->erase(key);
    return Write(*entries);
  }

  Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    auto entries = Read();
    if (!entries) return Fail(entries.error());
    auto it = entries->find(key);
    if (it == entries->end()) return Fail(ErrNotFound());
    // Can't meet a wrong type, because Read has refused every value that isn't a string.
    return it->get<std::string>();
  }

  Error Set(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> l(mu_);
    auto entries = Read();
    if (!entries) return entries.error();
    (*entries)[key] = value;
    return Write(*entries);
  }

 private:
  Error CheckDir() const {
    if (dir_.empty()) return Error("platform: keyring: no data directory");
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) return Errno("stat", dir_, errno);
    return CheckPrivate(st, dir_, true);
  }

  // The entries; none when the file (or its directory) does not exist yet. REQUIRES: mu_ held.
  Result<Json> Read() const {
    if (dir_.empty()) return Fail(Error("platform: keyring: no data directory"));
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Lets the first Set start from an empty object; the directory is not checked on this path.
      if (errno == ENOENT) return Json::object();
      if (errno == ELOOP) {
        return Fail(Error("platform: keyring: " + path_ + " is a link; refusing to use it"));
      }
      return Fail(Errno("open", path_, errno));
    }
    std::string data;
    // The checks use the open descriptor, so they apply to the very file being read, even if the
    // path is replaced meanwhile.
    Error err = ReadPrivate(fd, &data);
    ::close(fd);
    if (err) return Fail(err);
    if (Error e = CheckDir()) return Fail(e);
    // With exceptions off, bad JSON comes back as a discarded value. An empty file ends here too,
    // as an error and not as an empty keyring.
    Json j = Json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Fail(Error("platform: keyring: " + path_ + " is not a JSON object"));
    }
    // One value of another type fails every operation, also those on other keys.
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        return Fail(
            Error("platform: keyring: " + path_ + ": the value of \"" + k + "\" is not a string"));
      }
    }
    return j;
  }

  // Leaves fd open on every path; the caller closes it.
  Error ReadPrivate(int fd, std::string* out) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Errno("stat", path_, errno);
    if (Error e = CheckPrivate(st, path_, false)) return e;
    if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
      return Error("platform: keyring: " + path_ + " is larger than " +
                   std::to_string(kMaxFileBytes) + " bytes");
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("read", path_, errno);
      if (n == 0) return Error();
      out->append(buf, static_cast<std::size_t>(n));
      // Checked again because the file can grow after fstat; exactly 1048576 bytes still pass.
      if (out->size() > kMaxFileBytes) {
        return Error("platform: keyring: " + path_ + " is larger than " +
                     std::to_string(kMaxFileBytes) + " bytes");
      }
    }
  }

  // REQUIRES: mu_ held.
  Error Write(const Json& entries) const {
    if (Error e = MkdirAll(dir_, kDirMode)) return Error::Wrap("platform: keyring", e);
    // MkdirAll may find an existing directory, so its owner and mode still need checking before
    // secrets go in.
    if (Error e = CheckDir()) return e;
    // Keys and values must be valid UTF-8: dump throws on other bytes, before the write begins.
    if (Error e = WriteFileAtomic(path_, entries.dump(2) + "\n")) {
      return Error::Wrap("platform: keyring", e);
    }
    return Error();
  }

  const std::string dir_;
  // Built from dir_, so it must stay declared after it.
  const std::string path_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Keyring> NewFileKeyring(std::string dir) {
  return std::make_shared<FileKeyring>(std::move(dir));
}

}  // namespace tobrinel::platform
