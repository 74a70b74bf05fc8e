#ifndef K5_MKVIEW_SNAPSHOTS_STORE_FILES_H_
#define K5_MKVIEW_SNAPSHOTS_STORE_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k5_mkview {

// The file-system calls of the snapshot store, one file per platform (store_files_posix.cc,
// store_files_windows.cc). Paths are UTF-8 with "/" between parts (the Windows file turns them
// into wide texts and "\"). Several processes use one folder at once: a file is published whole
// under a name that is never replaced, readers never stop a writer from renaming or removing a
// file, and nothing here holds a lock on a data file. None of these throws except where stated.
class StoreFiles {
 public:
  struct Entry {
    std::string name;                // the entry's own name, without its folder
    bool is_file = false;            // a regular file; false for folders and anything else
    std::uint64_t size = 0;          // bytes, for files
    std::int64_t modified_ms = 0;    // last write (or TouchFile) as ms since 1970 UTC, for files
  };

  enum class Publish { kPublished, kExists };

  // The folder for the store when the caller names none: under %LOCALAPPDATA% on Windows, under
  // $XDG_CACHE_HOME (when absolute) or else ~/.cache natively, ending in "k5-mkview/snapshots".
  // Nothing when the variables that would say where are missing.
  static std::optional<std::string> DefaultRoot();

  // Whether `path` is absolute for the platform (C:\x, \\server\share, /x).
  static bool IsAbsolute(std::string_view path);

  // Creates `path` and the folders above it that are missing. Throws Failure naming the folder and
  // the system's reason when it cannot.
  static void MakeFolders(const std::string& path);

  // The entries of `path` (without "." and ".."). Nothing when the folder does not exist or cannot
  // be read.
  static std::optional<std::vector<Entry>> List(const std::string& path);

  // The whole content of the file, opened so that others may still rename or remove it. Nothing
  // when it does not exist, cannot be read, or holds more than `max_bytes`.
  static std::optional<std::string> Read(const std::string& path, std::uint64_t max_bytes);

  // Writes `bytes` into a new temporary file in `folder` (named ".tmp-<process>-<unique>"),
  // then renames it to `name` without replacing anything: kExists when `name` is already there
  // (the temporary file is then removed). Throws Failure with the system's reason when the file
  // cannot be written or renamed; nothing is left behind then.
  static Publish PublishFile(const std::string& folder, const std::string& name,
                             std::string_view bytes);

  // Renames `from` to `to` in the same folder unless `to` exists. False when `from` is gone or
  // `to` exists or the rename fails.
  static bool RenameNoReplace(const std::string& from, const std::string& to);

  // Removes the file, also while another process reads it (on Windows it is first renamed to a
  // unique temporary name, so its name is free at once). True when the file is gone afterwards.
  static bool Remove(const std::string& path);

  // Removes an empty folder; false when it is not empty or cannot be removed.
  static bool RemoveFolder(const std::string& path);

  // Sets the file's last-write time to `now_ms` (the store's clock of use). Failures are ignored.
  static void Touch(const std::string& path, std::int64_t now_ms);

  // A lock between processes on a file of its own (created when missing), never on a data file.
  // TryLock returns a held lock, or an empty one when another holder has it or it cannot be made.
  // A killed holder's lock goes at once.
  class Lock {
   public:
    Lock() = default;
    ~Lock();
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool held() const { return handle_ != kNone; }

   private:
    friend class StoreFiles;
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
  };
  static Lock TryLock(const std::string& path);

  // This process's id, for the names of temporary files.
  static std::uint32_t ProcessId();

  // "<prefix><process id>-<counter>-<8 hex digits>": never the same twice in one process, nor in
  // two processes at once; the random part keeps a name left by a killed process whose id comes
  // round again from being hit again and again. Portable (store_files.cc).
  static std::string TemporaryName(std::string_view prefix);
};

}  // namespace k5_mkview

#endif  // K5_MKVIEW_SNAPSHOTS_STORE_FILES_H_
