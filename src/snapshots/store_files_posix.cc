#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "common/failure.h"
#include "snapshots/store_files.h"

namespace k5_mkview {
namespace {

// The store is one user's cache of data fetched under that user's credentials (and the XDG base
// directory rules ask for 0700 on folders they make), so nobody else may read it.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string Reason(int error) {
  return std::generic_category().message(error) + " (errno " + std::to_string(error) + ")";
}

// Closes the descriptor it owns.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own failure, which on some file systems is a failed write.
  int Close() {
    int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  ~Directory() {
    if (dir_ != nullptr) closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ParentOf(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return {};
  std::size_t parent_end = path.find_last_not_of('/', slash);
  return parent_end == std::string::npos ? std::string("/") : path.substr(0, parent_end + 1);
}

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), kFolderMode) == 0) return;
  int error = errno;
  if (error == ENOENT) {
    std::string parent = ParentOf(path);
    if (!parent.empty() && parent.size() < path.size()) {
      MakeFolder(parent);
      if (mkdir(path.c_str(), kFolderMode) == 0) return;
      error = errno;
    }
  }
  // Another process may have made it a moment ago, which is as good.
  if (error == EEXIST) {
    if (IsFolder(path)) return;
    error = ENOTDIR;
  }
  throw Failure("cannot make the folder " + path + ": " + Reason(error));
}

bool WriteAll(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 0 when renamed, else the errno; EEXIST when `to` is there. Never replaces `to`.
int RenameWithoutReplacing(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Older kernels and some file systems (older NFS, some FUSE) do not know the flag.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
  // A hard link is made only when the new name is free, which is the no-replace we need.
  if (link(from, to) != 0) return errno;
  unlink(from);
  return 0;
}

}  // namespace

std::optional<std::string> StoreFiles::DefaultRoot() {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/k5-mkview/snapshots";
}

bool StoreFiles::IsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

void StoreFiles::MakeFolders(const std::string& path) {
  if (path.empty()) throw Failure("cannot make a folder without a name");
  MakeFolder(path);
}

std::optional<std::vector<StoreFiles::Entry>> StoreFiles::List(const std::string& path) {
  Directory dir(opendir(path.c_str()));
  if (dir.get() == nullptr) return std::nullopt;
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* item = readdir(dir.get())) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    // Another process may remove an entry between readdir and here: it is gone, so skip it.
    if (fstatat(dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry;
    entry.name = name;
    entry.is_file = S_ISREG(info.st_mode);
    if (entry.is_file) {
      entry.size = static_cast<std::uint64_t>(info.st_size);
      entry.modified_ms =
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> StoreFiles::Read(const std::string& path, std::uint64_t max_bytes) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::nullopt;
  }
  // Published files never change, but read to the end rather than trust the size, so that a
  // file someone is still growing is refused instead of cut.
  const std::uint64_t too_many =
      std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::ptrdiff_t>::max() - 1) + 1;
  std::string bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size + 1ull, too_many)), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have >= too_many) return std::nullopt;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(have + 65536, too_many)));
    }
    ssize_t n = read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

StoreFiles::Publish StoreFiles::PublishFile(const std::string& folder, const std::string& name,
                                            std::string_view bytes) {
  const std::string final_path = folder + "/" + name;
  std::string temp_path;
  int fd_number = -1;
  // O_EXCL: a name left by a killed process is never written into; take another.
  for (int attempt = 0; fd_number < 0; ++attempt) {
    temp_path = folder + "/" + StoreFiles::TemporaryName(".tmp-");
    fd_number = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd_number < 0 && (errno != EEXIST || attempt == 8)) {
      int error = errno;
      throw Failure("cannot write " + final_path + ": cannot make a temporary file in " + folder +
                    ": " + Reason(error));
    }
  }
  Descriptor fd(fd_number);
  // No fsync: a file cut short by a crash fails the file form's checksum and is dropped, which
  // is cheaper than a flush to disk per snapshot.
  int error = 0;
  if (WriteAll(fd.get(), bytes, error) && fd.Close() != 0) error = errno;
  if (error != 0) {
    unlink(temp_path.c_str());
    throw Failure("cannot write " + final_path + ": " + Reason(error));
  }
  error = RenameWithoutReplacing(temp_path.c_str(), final_path.c_str());
  if (error == 0) return Publish::kPublished;
  unlink(temp_path.c_str());
  if (error == EEXIST) return Publish::kExists;
  throw Failure("cannot publish " + final_path + ": " + Reason(error));
}

bool StoreFiles::RenameNoReplace(const std::string& from, const std::string& to) {
  return RenameWithoutReplacing(from.c_str(), to.c_str()) == 0;
}

bool StoreFiles::Remove(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool StoreFiles::RemoveFolder(const std::string& path) {
  return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

void StoreFiles::Touch(const std::string& path, std::int64_t now_ms) {
  std::int64_t seconds = now_ms / 1000;
  std::int64_t ms = now_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

StoreFiles::Lock::~Lock() {
  if (handle_ != kNone) {
    // Unlock first: a child forked meanwhile shares the open file and would keep the lock.
    flock(static_cast<int>(handle_), LOCK_UN);
    close(static_cast<int>(handle_));
  }
}

StoreFiles::Lock::Lock(Lock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

StoreFiles::Lock& StoreFiles::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Lock old(std::move(*this));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

StoreFiles::Lock StoreFiles::TryLock(const std::string& path) {
  Lock lock;
  // O_CLOEXEC: a program this process starts must not inherit the lock.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return lock;
  // flock, not fcntl: its lock belongs to the open file, so two opens in one process exclude
  // each other as two processes do (fcntl locks would be shared by the whole process).
  int result;
  do result = flock(fd, LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd);
    return lock;
  }
  lock.handle_ = fd;
  return lock;
}

std::uint32_t StoreFiles::ProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace k5_mkview
