#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>

#include "common/failure.h"
#include "common/utf.h"
#include "common/windows_error.h"
#include "snapshots/store_files.h"

namespace k5_mkview {
namespace {

// FILETIME counts 100 ns steps from 1601-01-01; this many lie before 1970-01-01.
constexpr std::int64_t kFileTimeAt1970 = 116444736000000000;
constexpr std::int64_t kFileTimePerMs = 10000;

std::string Reason(DWORD code) {
  std::string message = WindowsErrorDescription(code);
  return message + (message.empty() ? "" : " ") + "(error " + std::to_string(code) + ")";
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The callers join parts with "/"; the wide calls get "\" throughout.
std::wstring Wide(std::string_view path) {
  std::u16string text = Utf8ToUtf16(path);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text, std::size_t length) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length),
                     "file name");
}

std::int64_t FileTimeToMs(FILETIME time) {
  std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  std::int64_t since_1970 = ticks - kFileTimeAt1970;
  std::int64_t ms = since_1970 / kFileTimePerMs;
  return since_1970 % kFileTimePerMs < 0 ? ms - 1 : ms;
}

FILETIME MsToFileTime(std::int64_t ms) {
  std::uint64_t ticks = static_cast<std::uint64_t>(ms * kFileTimePerMs + kFileTimeAt1970);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Closes the handle it owns.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now and reports CloseHandle's own failure.
  bool Close() {
    bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  ~FindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder above `path` in the caller's own spelling; empty at the top.
std::string ParentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

void MakeFolder(const std::string& path) {
  std::wstring wide = Wide(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return;
  DWORD error = GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    // Stop at the first level that is there: above it may be a drive or a share, which cannot
    // be made.
    std::string parent = ParentOf(path);
    if (!parent.empty() && parent.size() < path.size() && !IsFolder(Wide(parent))) {
      MakeFolder(parent);
      if (CreateDirectoryW(wide.c_str(), nullptr)) return;
      error = GetLastError();
    }
  }
  // Another process may have made it a moment ago, which is as good.
  if (error == ERROR_ALREADY_EXISTS) {
    if (IsFolder(wide)) return;
    throw Failure("cannot make the folder " + path + ": a file of that name is in the way");
  }
  throw Failure("cannot make the folder " + path + ": " + Reason(error));
}

std::string FolderOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);  // with its separator, or empty for a bare name
}

}  // namespace

std::optional<std::string> StoreFiles::DefaultRoot() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    DWORD n =
        GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
  std::string base;
  try {
    base = Narrow(value.data(), value.size());
  } catch (const Failure&) {
    return std::nullopt;
  }
  if (!IsAbsolute(base)) return std::nullopt;
  while (base.size() > 3 && IsSeparator(base.back())) base.pop_back();
  if (!IsSeparator(base.back())) base += '\\';
  return base + "k5-mkview\\snapshots";
}

bool StoreFiles::IsAbsolute(std::string_view path) {
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && IsSeparator(path[2])) {
    return true;
  }
  // \\server\share, and \\?\ and \\.\ forms.
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

void StoreFiles::MakeFolders(const std::string& path) {
  if (path.empty()) throw Failure("cannot make a folder without a name");
  MakeFolder(path);
}

std::optional<std::vector<StoreFiles::Entry>> StoreFiles::List(const std::string& path) {
  std::wstring pattern = Wide(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH));
  std::vector<Entry> entries;
  if (find.get() == INVALID_HANDLE_VALUE) {
    // No match at all happens only in an empty root of a drive; anything else is unreadable.
    if (GetLastError() == ERROR_FILE_NOT_FOUND && IsFolder(Wide(path))) return entries;
    return std::nullopt;
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    Entry entry;
    try {
      entry.name = Narrow(name.data(), name.size());
    } catch (const Failure&) {
      continue;  // not a name this store writes, and not one it could pass back to the calls
    }
    // Links and junctions are not files of the store even when they lead to one.
    bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                   (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                    data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    entry.is_file = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !is_link;
    if (entry.is_file) {
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      entry.modified_ms = FileTimeToMs(data.ftLastWriteTime);
    }
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find.get(), &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
  return entries;
}

std::optional<std::string> StoreFiles::Read(const std::string& path, std::uint64_t max_bytes) {
  // Sharing DELETE lets other processes rename and remove the file while it is read here.
  FileHandle file(CreateFileW(
      Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return std::nullopt;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    return std::nullopt;
  }
  // Published files never change, but read to the end rather than trust the size, so that a
  // file someone is still growing is refused instead of cut.
  const std::uint64_t too_many =
      std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::ptrdiff_t>::max() - 1) + 1;
  std::string bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(size.QuadPart + 1ull, too_many)), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have >= too_many) return std::nullopt;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(have + 65536, too_many)));
    }
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - have, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes.data() + have, want, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    have += got;
  }
  bytes.resize(have);
  return bytes;
}

StoreFiles::Publish StoreFiles::PublishFile(const std::string& folder, const std::string& name,
                                            std::string_view bytes) {
  const std::string final_path = folder + "/" + name;
  std::string temp_path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // CREATE_NEW: a name left by a killed process is never written into; take another.
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
    temp_path = folder + "/" + StoreFiles::TemporaryName(".tmp-");
    // Not shared: nobody reads or removes a temporary file while it is written.
    handle = CreateFileW(Wide(temp_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 8) {
        throw Failure("cannot write " + final_path + ": cannot make a temporary file in " + folder +
                      ": " + Reason(error));
      }
    }
  }
  FileHandle file(handle);
  std::wstring wide_temp = Wide(temp_path);
  // No flush to disk: a file cut short by a crash fails the file form's checksum and is dropped,
  // which is cheaper than a flush per snapshot.
  DWORD error = ERROR_SUCCESS;
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file.get(), bytes.data(), want, &wrote, nullptr)) {
      error = GetLastError();
      break;
    }
    bytes.remove_prefix(wrote);
  }
  if (error == ERROR_SUCCESS && !file.Close()) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    if (file.valid()) file.Close();
    DeleteFileW(wide_temp.c_str());
    throw Failure("cannot write " + final_path + ": " + Reason(error));
  }
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when the name is taken, and never
  // replaces a file a reader holds.
  if (MoveFileExW(wide_temp.c_str(), Wide(final_path).c_str(), 0)) return Publish::kPublished;
  error = GetLastError();
  DeleteFileW(wide_temp.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Publish::kExists;
  throw Failure("cannot publish " + final_path + ": " + Reason(error));
}

bool StoreFiles::RenameNoReplace(const std::string& from, const std::string& to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0) != 0;
}

bool StoreFiles::Remove(const std::string& path) {
  // DeleteFileW on a file a reader holds leaves the name taken until the reader closes (under
  // Wine, and on Windows before 10 1903), so a new publish of that name would fail. A rename
  // frees the name at once; the renamed file then goes when its last reader closes.
  std::wstring wide = Wide(path);
  std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::wstring doomed = Wide(folder + StoreFiles::TemporaryName(".del-"));
    if (MoveFileExW(wide.c_str(), doomed.c_str(), 0)) {
      if (DeleteFileW(doomed.c_str())) return true;
      // A folder or a read-only file: put it back as it was. Should that fail too, the name
      // is free all the same and the store sweeps ".del-" leftovers.
      return !MoveFileExW(doomed.c_str(), wide.c_str(), 0);
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  // Whatever made the rename fail, a plain delete may still get the file out of the way.
  return DeleteFileW(wide.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool StoreFiles::RemoveFolder(const std::string& path) {
  if (RemoveDirectoryW(Wide(path).c_str())) return true;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void StoreFiles::Touch(const std::string& path, std::int64_t now_ms) {
  FileHandle file(CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  FILETIME time = MsToFileTime(now_ms);
  SetFileTime(file.get(), nullptr, nullptr, &time);
}

StoreFiles::Lock::~Lock() {
  if (handle_ != kNone) {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    // Windows releases a lock some time after its handle closes; unlock so it goes at once.
    OVERLAPPED at_start{};
    UnlockFileEx(handle, 0, 1, 0, &at_start);
    CloseHandle(handle);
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
  // Shared fully: the lock is the byte range, not the open; others must open to try it.
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lock;
  OVERLAPPED at_start{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &at_start)) {
    CloseHandle(handle);
    return lock;
  }
  static_assert(sizeof(std::intptr_t) >= sizeof(HANDLE));
  lock.handle_ = reinterpret_cast<std::intptr_t>(handle);
  return lock;
}

std::uint32_t StoreFiles::ProcessId() { return GetCurrentProcessId(); }

}  // namespace k5_mkview
