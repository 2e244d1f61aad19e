#include "base/logfile.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/select.h"
#include "base/timefmt.h"

namespace tobrinel::log {

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(tobrinel::Error("gzip: init failed"));
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(tobrinel::Error("gzip: deflate failed"));
  return out;
}

namespace {

// "2025-03-01T10-15-30.123" for a UTC time, the form used in backup names.
std::string NameTime(Time t) {
  std::string s = FormatMillis(t, 0);  // 2025-03-01T10:15:30.123Z
  s.pop_back();
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

// The rotation time of a backup named <base>-<time>.log[.gz]; false for other files.
bool BackupTime(const std::string& name, const std::string& base, Time* t) {
  std::string prefix = base + "-";
  if (name.rfind(prefix, 0) != 0) return false;
  std::string rest = name.substr(prefix.size());
  std::string stamp;
  if (rest.size() > 7 && rest.compare(rest.size() - 7, 7, ".log.gz") == 0) {
    stamp = rest.substr(0, rest.size() - 7);
  } else if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".log") == 0) {
    stamp = rest.substr(0, rest.size() - 4);
  } else {
    return false;
  }
  if (stamp.size() != 23) return false;
  stamp[13] = ':';
  stamp[16] = ':';
  auto parsed = ParseRFC3339(stamp + "Z");
  if (!parsed) return false;
  *t = *parsed;
  return true;
}

// Where a file name <base>-<time>.log.gz.tmp is the unfinished compression of a backup.
bool IsOrphanedTmp(const std::string& name, const std::string& base) {
  Time t;
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
         BackupTime(name.substr(0, name.size() - 4), base, &t);
}

class RealAppendFile final : public AppendFile {
 public:
  RealAppendFile(std::filesystem::path path, std::uint64_t size)
      : path_(std::move(path)), size_(size), out_(path_, std::ios::binary | std::ios::app) {}
  bool ok() const { return static_cast<bool>(out_); }

  tobrinel::Error Append(std::string_view bytes) override {
    if (!out_) return tobrinel::Error("log: write " + FromPath(path_) + " failed");
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();  // a crash must not take the last records with it
    if (!out_) {
      // A record cut short would run into the next one: take back what got through.
      out_.close();
      std::error_code ec;
      std::filesystem::resize_file(path_, size_, ec);
      return tobrinel::Error("log: write " + FromPath(path_) + " failed");
    }
    size_ += bytes.size();
    return {};
  }
  std::uint64_t Size() const override { return size_; }

 private:
  std::filesystem::path path_;
  std::uint64_t size_;
  std::ofstream out_;
};

class RealLogFilesImpl final : public LogFiles {
 public:
  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) override {
    std::error_code ec;
    auto p = ToPath(path);
    std::uint64_t size = std::filesystem::exists(p, ec) ? std::filesystem::file_size(p, ec) : 0;
    if (ec) size = 0;
    auto f = std::make_unique<RealAppendFile>(p, size);
    if (!f->ok()) return Fail(tobrinel::Error("log: cannot open " + path));
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
    return std::unique_ptr<AppendFile>(std::move(f));
  }
  tobrinel::Error Rename(const std::string& from, const std::string& to) override {
    std::error_code ec;
    std::filesystem::rename(ToPath(from), ToPath(to), ec);
    if (ec) return tobrinel::Error("log: rotate " + from + ": " + ec.message());
    return {};
  }
  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> names;
    std::error_code ec;
    // Stepped with an error code: the range-for form throws when a step fails.
    for (std::filesystem::directory_iterator it(ToPath(dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(FromPath(it->path().filename()));
    }
    return names;
  }
};

}  // namespace

std::shared_ptr<LogFiles> RealLogFiles() { return std::make_shared<RealLogFilesImpl>(); }

RotatingFile::RotatingFile(std::string dir, std::string base, RotateOptions opts)
    : dir_(std::move(dir)),
      base_(std::move(base)),
      path_(JoinPath(dir_, base_ + ".log")),
      opts_(std::move(opts)),
      files_(opts_.files ? opts_.files : RealLogFiles()),
      mill_([this] { Mill(); }) {
  // Backups of earlier runs are tidied now, not only after this run's first rotation.
  RequestMill();
}

RotatingFile::~RotatingFile() { (void)Close(); }

Time RotatingFile::Now() const {
  return opts_.clock ? opts_.clock->Now()
                     : std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

tobrinel::Error RotatingFile::OpenLocked() {
  if (tobrinel::Error e = MkdirAll(dir_)) return e;
  auto f = files_->OpenAppend(path_);
  if (!f) return f.error();
  out_ = std::move(*f);
  size_ = out_->Size();
  return {};
}

tobrinel::Error RotatingFile::RotateLocked() {
  // Closed first: on Windows an open handle of our own would keep the rename from happening.
  out_.reset();
  std::string backup = JoinPath(dir_, base_ + "-" + NameTime(Now()) + ".log");
  if (tobrinel::Error e = files_->Rename(path_, backup)) return e;
  RequestMill();
  return OpenLocked();
}

void RotatingFile::RequestMill() {
  {
    std::lock_guard<std::mutex> l(mill_mu_);
    ++requested_;
  }
  work_.Notify();
}

tobrinel::Error RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return tobrinel::Error("log: file closed");
  // Opened afresh after a failed write too: a stream that failed once stays failed.
  if (!out_) {
    if (tobrinel::Error e = OpenLocked()) return e;
  }
  if (size_ > 0 && size_ + line.size() > opts_.max_bytes &&
      (!rotate_after_ || Now() >= *rotate_after_)) {
    if (RotateLocked()) {
      // The record still goes out, past the limit, into the file as it is.
      rotate_after_ = Now() + opts_.rotate_retry;
    } else {
      rotate_after_.reset();
    }
    if (!out_) {
      if (tobrinel::Error e = OpenLocked()) return e;
    }
  }
  if (tobrinel::Error e = out_->Append(line)) {
    out_.reset();
    return e;
  }
  size_ += line.size();
  return {};
}

tobrinel::Error RotatingFile::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
    out_.reset();
  }
  stop_.Fire();
  if (mill_.joinable()) mill_.join();
  return {};
}

void RotatingFile::Settle() {
  std::unique_lock<std::mutex> l(mill_mu_);
  std::uint64_t want = requested_;
  mill_cv_.wait(l, [&] { return finished_ >= want || stop_.Fired(); });
}

void RotatingFile::Mill() {
  for (;;) {
    int got = Select(Context(), {On(work_), On(stop_)});
    std::uint64_t want;
    {
      std::lock_guard<std::mutex> l(mill_mu_);
      want = requested_;
    }
    // Work that was requested before the stop is still done, so Close leaves no stray backup.
    if (got == 0 || want > finished_) {
      // Nothing that goes wrong while tidying backups may take the agent down with it.
      try {
        MillOnce();
      } catch (...) {
      }
    }
    {
      std::lock_guard<std::mutex> l(mill_mu_);
      finished_ = want;
    }
    mill_cv_.notify_all();
    if (got == 1) return;
  }
}

void RotatingFile::MillOnce() {
  struct Backup {
    Time t;
    std::filesystem::path path;
    bool gz;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const std::string& name : files_->List(dir_)) {
    Time t;
    if (BackupTime(name, base_, &t)) {
      backups.push_back({t, ToPath(JoinPath(dir_, name)),
                         name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0});
    } else if (IsOrphanedTmp(name, base_)) {
      // Only this task compresses, so a temporary file it finds is left by a run that died.
      std::filesystem::remove(ToPath(JoinPath(dir_, name)), ec);
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  Time cutoff = Now() - opts_.max_age;
  std::vector<Backup> keep;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    bool too_many = opts_.max_backups > 0 && keep.size() >= static_cast<std::size_t>(opts_.max_backups);
    // A backup and its compressed twin count once.
    bool twin = !keep.empty() && keep.back().t == b.t;
    if ((too_many && !twin) || b.t < cutoff) {
      std::filesystem::remove(b.path, ec);
      continue;
    }
    if (!twin) keep.push_back(b);
    else if (b.gz) keep.back() = b;
  }
  if (!opts_.compress) return;
  for (const auto& b : backups) {
    if (b.gz || !std::filesystem::exists(b.path, ec)) continue;
    std::string plain = FromPath(b.path);
    auto data = ReadFileCapped(plain, std::uint64_t(1) << 32);
    if (!data) continue;
    auto packed = Gzip(*data);
    if (!packed) continue;
    if (!WriteFileAtomic(plain + ".gz", *packed)) std::filesystem::remove(b.path, ec);
  }
}

std::pair<Logger, std::function<tobrinel::Error()>> New(const std::string& log_dir,
                                                        const std::string& base, Level level,
                                                        bool console, Clock* clock) {
  RotateOptions opts;
  opts.clock = clock;
  auto file = std::make_shared<RotatingFile>(log_dir, base, opts);
  std::shared_ptr<Handler> h = NewJSONHandler(file, level);
  if (console) h = NewFanout({h, NewTextHandler(StderrWriter(), level)});
  return {Logger(h, clock), [file] { return file->Close(); }};
}

}  // namespace tobrinel::log
