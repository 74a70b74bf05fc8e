/*
 * Tests StoreFiles against real files, each test in its own folder that SetUp makes under the
 * system temporary folder and TearDown removes. Helpers convert between UTF-8 strings and
 * std::filesystem paths, hold a file open as a concurrent reader would, and set environment
 * variables for the length of a scope. Most tests act through StoreFiles and then check the
 * folder's contents through List, so List is exercised nearly everywhere. Table-driven cases run
 * in loops, with SCOPED_TRACE naming the case that fails.
 */
#include "snapshots/store_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/failure.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "common/utf.h"
#else
#include <cstdlib>
#endif

namespace k5_mkview {
namespace {

// u8string yields char8_t text; copying it byte by byte gives the UTF-8 std::string that
// StoreFiles expects, whatever the platform's narrow encoding is.
std::string Utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Building the path from a u8string makes std::filesystem read the bytes as UTF-8, so non-ASCII
// names are not passed through a narrow code page.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Holds a file open for reading as the store's readers do: on Windows sharing read and delete
// only, so a remover that relied on DeleteFileW alone would leave the name taken.
class HeldReader {
 public:
  // Failure to open is not reported here; callers check is_open.
  explicit HeldReader(const std::string& path) {
#ifdef _WIN32
    handle_ = CreateFileW(FsPath(path).wstring().c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    // On POSIX an open stream does not stop another caller from unlinking the name.
    stream_.open(FsPath(path), std::ios::binary);
#endif
  }
  ~HeldReader() { Close(); }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  bool is_open() const {
#ifdef _WIN32
    return handle_ != INVALID_HANDLE_VALUE;
#else
    return stream_.is_open();
#endif
  }

  // Reads from the current position to the end; called after the name was removed and republished,
  // to show the handle still sees the old content.
  std::string ReadAll() {
#ifdef _WIN32
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    // Stops when ReadFile fails or reports zero bytes, which is the end of the file.
    while (ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) && got > 0)
      bytes.append(chunk, got);
    return bytes;
#else
    return std::string(std::istreambuf_iterator<char>(stream_), {});
#endif
  }

  // Resets the handle after closing, so the destructor's second call to Close does nothing.
  void Close() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    stream_.close();
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  std::ifstream stream_;
#endif
};

// Sets (or, given null, clears) an environment variable until the end of the scope.
class ScopedVariable {
 public:
  // Records the earlier value, or its absence, before changing it, so the destructor restores
  // exactly that state; a null value unsets the variable.
  ScopedVariable(const char* name, const char* value) : name_(name) {
#ifdef _WIN32
    std::wstring wide_name = Wide(name);
    // A zero-size buffer makes the call return the size needed including the terminator, and 0
    // when the variable is unset. For "abc" it returns 4, the second call returns 3, and the
    // resize drops the terminator.
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n > 0) {
      std::wstring old(n, L'\0');
      old.resize(GetEnvironmentVariableW(wide_name.c_str(), old.data(), n));
      old_ = old;
    }
    // Passing nullptr as the value deletes the variable.
    SetEnvironmentVariableW(wide_name.c_str(), value ? Wide(value).c_str() : nullptr);
#else
    // Copied into old_ before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
#endif
  }
  // Sets back the saved value, or unsets the variable when none was saved.
  ~ScopedVariable() {
#ifdef _WIN32
    SetEnvironmentVariableW(Wide(name_).c_str(), old_ ? old_->c_str() : nullptr);
#else
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
#ifdef _WIN32
  // wchar_t is 16 bits on Windows, so each char16_t unit is copied unchanged.
  static std::wstring Wide(std::string_view text) {
    std::u16string wide = Utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
  }
  std::optional<std::wstring> old_;
#else
  std::optional<std::string> old_;
#endif
  std::string name_;
};

// Each test works in a folder of its own under the system's temporary folder. On Windows the
// folder is spelled with "\" and the tests join names with "/", as the store does.
class StoreFilesTest : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so concurrent test processes do not
  // share a folder. remove_all first clears anything left by an earlier run with the same id.
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names contain "/", which would otherwise nest the folder.
    std::replace(name.begin(), name.end(), '/', '_');
    root_ = std::filesystem::temp_directory_path() /
            ("k5-store-files-" + std::to_string(StoreFiles::ProcessId()) + "-" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    folder_ = Utf8(root_);
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string Path(std::string_view name) const { return folder_ + "/" + std::string(name); }

  // Writes directly, bypassing StoreFiles, to prepare files for the calls under test. A failed
  // ASSERT_TRUE here returns only from this helper, not from the test.
  void WriteRaw(std::string_view name, std::string_view bytes) const {
    std::ofstream out(FsPath(Path(name)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  // List returns entries in directory order, which is unspecified, so they are sorted by name for
  // comparison. An unreadable folder records a failure and yields an empty vector.
  std::vector<StoreFiles::Entry> Entries(const std::string& folder) const {
    std::optional<std::vector<StoreFiles::Entry>> entries = StoreFiles::List(folder);
    EXPECT_TRUE(entries.has_value()) << folder;
    if (!entries) return {};
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return *entries;
  }

  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const StoreFiles::Entry& entry : Entries(folder)) names.push_back(entry.name);
    return names;
  }
  std::vector<std::string> Names() const { return Names(folder_); }

  std::filesystem::path root_;
  std::string folder_;
};

TEST_F(StoreFilesTest, PublishedFilesReadBackWholeAndNothingElseIsLeft) {
  // The explicit length of 6 keeps the embedded \0 and the bytes after it.
  std::string binary("\0\x01\xff\r\n\x1a", 6);
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The byte value depends on both the position and the 4096-byte block index, so a chunk written
  // in the wrong place reads back differently.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "a snapshot"},
      {"binary", binary},
      {"large", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StoreFiles::PublishFile(folder_, c.name, c.bytes), StoreFiles::Publish::kPublished);
    // max_bytes equals the content length, so each read also checks that the limit is inclusive.
    EXPECT_EQ(StoreFiles::Read(Path(c.name), c.bytes.size()), c.bytes);
  }
  std::vector<StoreFiles::Entry> entries = Entries(folder_);
  // Any leftover ".tmp-" file would make the count exceed the number of cases.
  ASSERT_EQ(entries.size(), std::size(cases));  // no temporary file beside them
  for (const auto& c : cases) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& e) { return e.name == c.name; });
    ASSERT_NE(entry, entries.end()) << c.name;
    EXPECT_TRUE(entry->is_file);
    EXPECT_EQ(entry->size, c.bytes.size());
  }
}

TEST_F(StoreFilesTest, PublishOntoATakenNameKeepsTheFirstFile) {
  ASSERT_EQ(StoreFiles::PublishFile(folder_, "snap", "first"), StoreFiles::Publish::kPublished);
  // The second content differs, so reading "first" afterwards proves nothing was replaced.
  EXPECT_EQ(StoreFiles::PublishFile(folder_, "snap", "second, longer"),
            StoreFiles::Publish::kExists);
  EXPECT_EQ(StoreFiles::Read(Path("snap"), 100), "first");
  // The temporary file of the refused publish has been removed.
  EXPECT_EQ(Names(), std::vector<std::string>{"snap"});
}

TEST_F(StoreFilesTest, PublishIntoAMissingFolderThrowsAndLeavesNothing) {
  try {
    // The folder does not exist, so creating the temporary file fails; the Failure names the final
    // path, which ends in "snap".
    StoreFiles::PublishFile(Path("missing"), "snap", "bytes");
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(failure.message().find("snap"), std::string::npos) << failure.message();
  }
  // Neither the missing folder nor any temporary file was created.
  EXPECT_TRUE(Names().empty());
}

TEST_F(StoreFilesTest, ListShowsFilesWithTheirSizesAndFoldersAsNotFiles) {
  WriteRaw("three", "abc");
  WriteRaw("zero", "");
  StoreFiles::MakeFolders(Path("sub"));
  // The file inside "sub" must not appear, because List does not recurse.
  WriteRaw("sub/inner", "not listed above");

  std::vector<StoreFiles::Entry> entries = Entries(folder_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "sub");
  EXPECT_FALSE(entries[0].is_file);
  EXPECT_EQ(entries[1].name, "three");
  EXPECT_TRUE(entries[1].is_file);
  EXPECT_EQ(entries[1].size, 3u);
  EXPECT_EQ(entries[2].name, "zero");
  EXPECT_TRUE(entries[2].is_file);
  EXPECT_EQ(entries[2].size, 0u);

  StoreFiles::MakeFolders(Path("empty"));
  std::optional<std::vector<StoreFiles::Entry>> empty = StoreFiles::List(Path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(StoreFiles::List(Path("missing")).has_value());
  // A regular file is not a folder, so listing it gives nothing.
  EXPECT_FALSE(StoreFiles::List(Path("three")).has_value());
}

TEST_F(StoreFilesTest, ReadGivesNothingForWhatItCannotOrMustNotRead) {
  WriteRaw("ten", "0123456789");
  WriteRaw("zero", "");
  StoreFiles::MakeFolders(Path("folder"));
  const struct {
    const char* name;
    std::uint64_t max_bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"ten", 10, "0123456789"},  // exactly the limit
      {"ten", 9, std::nullopt},   // one byte over
      {"zero", 0, ""},            // an empty file fits the smallest limit
      {"missing", 100, std::nullopt},
      {"folder", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max_bytes));
    EXPECT_EQ(StoreFiles::Read(Path(c.name), c.max_bytes), c.expected);
  }
}

TEST_F(StoreFilesTest, RemoveWhileAReaderHoldsTheFileFreesTheNameAtOnce) {
  ASSERT_EQ(StoreFiles::PublishFile(folder_, "snap", "old"), StoreFiles::Publish::kPublished);
  HeldReader reader(Path("snap"));
  ASSERT_TRUE(reader.is_open());

  // Remove succeeds although the reader still holds the file open.
  EXPECT_TRUE(StoreFiles::Remove(Path("snap")));
  // Publishing under the same name at once shows that the name is already free.
  EXPECT_EQ(StoreFiles::PublishFile(folder_, "snap", "new"), StoreFiles::Publish::kPublished);
  EXPECT_EQ(StoreFiles::Read(Path("snap"), 100), "new");
  EXPECT_EQ(reader.ReadAll(), "old");  // the reader keeps what it opened

  reader.Close();
  EXPECT_EQ(Names(), std::vector<std::string>{"snap"});  // the removed file went with the reader
}

TEST_F(StoreFilesTest, RemoveTakesFilesOnly) {
  StoreFiles::MakeFolders(Path("folder"));
  // A missing path counts as removed, because the file is gone afterwards.
  EXPECT_TRUE(StoreFiles::Remove(Path("missing")));  // already gone
  // A folder is refused by Remove and stays in place.
  EXPECT_FALSE(StoreFiles::Remove(Path("folder")));
  EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

TEST_F(StoreFilesTest, RemoveFolderTakesOnlyEmptyFolders) {
  StoreFiles::MakeFolders(Path("empty"));
  StoreFiles::MakeFolders(Path("full"));
  WriteRaw("full/file", "x");
  const struct {
    const char* name;
    bool removed;
  } cases[] = {{"empty", true}, {"full", false}, {"missing", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StoreFiles::RemoveFolder(Path(c.name)), c.removed);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"full"});
}

TEST_F(StoreFilesTest, RenameNoReplaceNeverReplaces) {
  const struct {
    const char* what;
    bool from_exists;
    bool to_exists;
    bool renamed;
    std::optional<std::string> to_after;
  } cases[] = {
      {"free target", true, false, true, "from"},
      {"taken target", true, true, false, "to"},
      {"missing source", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared before each case; Remove on a missing name returns true, and that
    // result is ignored.
    StoreFiles::Remove(Path("a"));
    StoreFiles::Remove(Path("b"));
    if (c.from_exists) WriteRaw("a", "from");
    if (c.to_exists) WriteRaw("b", "to");
    EXPECT_EQ(StoreFiles::RenameNoReplace(Path("a"), Path("b")), c.renamed);
    EXPECT_EQ(StoreFiles::Read(Path("b"), 100), c.to_after);
    // "a" remains only when it existed and was not renamed.
    EXPECT_EQ(StoreFiles::Read(Path("a"), 100).has_value(), c.from_exists && !c.renamed);
  }
}

// flock locks belong to the open file and LockFileEx locks to the handle, so a second open in
// the same process is refused as another process would be.
TEST_F(StoreFilesTest, LockExcludesEveryOtherOpenUntilReleased) {
  std::string path = Path("lock");
  StoreFiles::Lock first = StoreFiles::TryLock(path);
  ASSERT_TRUE(first.held());
  // A failed TryLock closes its own open, so this attempt leaves the first lock untouched.
  EXPECT_FALSE(StoreFiles::TryLock(path).held());

  StoreFiles::Lock moved = std::move(first);
  // The move leaves the source empty, so its destructor releases nothing.
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(StoreFiles::TryLock(path).held());  // the move kept the lock

  // Move-assigning an empty lock releases the held one through the temporary in operator=, so the
  // next TryLock succeeds.
  moved = StoreFiles::Lock();
  StoreFiles::Lock again = StoreFiles::TryLock(path);
  EXPECT_TRUE(again.held());

  // TryLock does not create missing folders; the open fails and the lock comes back empty.
  EXPECT_FALSE(StoreFiles::TryLock(Path("missing/lock")).held());
}

TEST_F(StoreFilesTest, TouchSetsTheModifiedTime) {
  WriteRaw("snap", "x");
  // The millisecond parts 123, 999 and 0 test the split both ways: 1700000000999 becomes
  // 1700000000 s and 999000000 ns, and List turns these back into 1700000000999. 4102444800
  // seconds exceeds 2^31−1.
  const std::int64_t times[] = {
      1000000000123,  // 2001-09-09 01:46:40.123 UTC
      1700000000999,  // 2023-11-14 22:13:20.999 UTC
      4102444800000,  // 2100-01-01 00:00:00 UTC
  };
  for (std::int64_t ms : times) {
    SCOPED_TRACE(ms);
    StoreFiles::Touch(Path("snap"), ms);
    std::vector<StoreFiles::Entry> entries = Entries(folder_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].modified_ms, ms);
  }
  // utimensat fails on the missing path and is ignored; Touch creates no file.
  StoreFiles::Touch(Path("missing"), times[0]);  // ignored, and makes nothing
  EXPECT_EQ(Names(), std::vector<std::string>{"snap"});
}

TEST_F(StoreFilesTest, NonAsciiNamesWorkThroughEveryCall) {
  const std::string folder = Path("снимки-快照/книги/簿");
  const std::string name = "EUR_USD-книга-簿.bin";
  // Three new levels with Cyrillic and CJK names are made in one call.
  StoreFiles::MakeFolders(folder);
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(folder)));

  ASSERT_EQ(StoreFiles::PublishFile(folder, name, "bytes"), StoreFiles::Publish::kPublished);
  // The check goes through std::filesystem with a UTF-8 path, so a name stored in the wrong
  // encoding would not be found.
  EXPECT_TRUE(std::filesystem::exists(FsPath(folder + "/" + name)));  // the name on disk is right
  EXPECT_EQ(Names(folder), std::vector<std::string>{name});
  EXPECT_EQ(StoreFiles::Read(folder + "/" + name, 100), "bytes");

  StoreFiles::Touch(folder + "/" + name, 1700000000000);
  EXPECT_EQ(Entries(folder).at(0).modified_ms, 1700000000000);

  const std::string renamed = folder + "/второй-二";
  EXPECT_TRUE(StoreFiles::RenameNoReplace(folder + "/" + name, renamed));
  // The lock is a temporary released at the end of this statement; its file stays and must be
  // removed, because RemoveFolder takes only empty folders.
  EXPECT_TRUE(StoreFiles::TryLock(folder + "/замок-锁").held());
  EXPECT_TRUE(StoreFiles::Remove(renamed));
  EXPECT_TRUE(StoreFiles::Remove(folder + "/замок-锁"));
  EXPECT_TRUE(StoreFiles::RemoveFolder(folder));
  EXPECT_FALSE(std::filesystem::exists(FsPath(folder)));
}

TEST_F(StoreFilesTest, MakeFoldersMakesEveryMissingLevelAndAcceptsExistingOnes) {
  const std::string deep = Path("a/b/c");
  StoreFiles::MakeFolders(deep);
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(deep)));
  // Calling again on an existing folder must not throw.
  StoreFiles::MakeFolders(deep);  // already there
  // A trailing "/" is accepted.
  StoreFiles::MakeFolders(Path("a/b/d/"));
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(Path("a/b/d"))));
}

TEST_F(StoreFilesTest, MakeFoldersWhereAFileIsInTheWayNamesThePath) {
  WriteRaw("plain", "a file");
  for (const char* under : {"plain", "plain/sub", "plain/sub/deeper"}) {
    SCOPED_TRACE(under);
    try {
      // Each path has the plain file "plain" at or above it, so no call can succeed.
      StoreFiles::MakeFolders(Path(under));
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      // rfind with position 0 tests that the message starts with this text, which also matches a
      // message naming a path under "plain".
      EXPECT_EQ(failure.message().rfind("cannot make the folder " + Path("plain"), 0), 0u)
          << failure.message();
    }
  }
  // The file that blocked the folders is left unchanged.
  EXPECT_EQ(StoreFiles::Read(Path("plain"), 100), "a file");
}

TEST(StoreFilesPaths, IsAbsolute) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
#ifdef _WIN32
      {"C:\\store", true},      {"c:/store", true}, {"\\\\server\\share", true},
      {"//server/share", true}, {"C:store", false},  // relative to the drive's current folder
      {"\\store", false},                            // relative to the current drive
      {"store/x", false},       {"", false},
#else
      {"/store", true}, {"store", false}, {"./store", false}, {"C:\\store", false}, {"", false},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoreFiles::IsAbsolute(c.path), c.absolute) << c.path;
  }
}

TEST(StoreFilesPaths, DefaultRootFollowsTheUsersVariables) {
  const struct {
    const char* cache_home;  // XDG_CACHE_HOME natively, LOCALAPPDATA on Windows; null: unset
    const char* home;        // HOME natively, unused on Windows
    std::optional<std::string> expected;
  } cases[] = {
#ifdef _WIN32
      {"C:\\users\\Пётр\\AppData\\Local", nullptr,
       "C:\\users\\Пётр\\AppData\\Local\\k5-mkview\\snapshots"},
      {"C:\\users\\Пётр\\AppData\\Local\\", nullptr,
       "C:\\users\\Пётр\\AppData\\Local\\k5-mkview\\snapshots"},
      {"AppData", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
#else
      {"/var/cache/пётр", "/home/u", "/var/cache/пётр/k5-mkview/snapshots"},
      {"/var/cache/u/", "/home/u", "/var/cache/u/k5-mkview/snapshots"},
      {"cache", "/home/u", "/home/u/.cache/k5-mkview/snapshots"},  // relative: ignored
      {nullptr, "/home/u", "/home/u/.cache/k5-mkview/snapshots"},
      {nullptr, nullptr, std::nullopt},
#endif
  };
  for (const auto& c : cases) {
    // Both variables are set per case and restored at the end of each iteration, so cases do not
    // affect one another.
    SCOPED_TRACE(c.cache_home ? c.cache_home : "(unset)");
#ifdef _WIN32
    // On Windows only LOCALAPPDATA is set; HOME is not used there.
    ScopedVariable cache_home("LOCALAPPDATA", c.cache_home);
#else
    ScopedVariable cache_home("XDG_CACHE_HOME", c.cache_home);
    ScopedVariable home("HOME", c.home);
#endif
    // The trailing-separator cases show that a trailing slash is trimmed before the suffix is
    // added.
    EXPECT_EQ(StoreFiles::DefaultRoot(), c.expected);
  }
}

}  // namespace
}  // namespace k5_mkview
