/*
 * Runs Extract, DetectFileType and InDest against archives that libarchive writes in memory, so no
 * fixture files are needed. MakeArchive turns a list of Entry values into zip or tar.gz bytes; the
 * fixture gives each test a fresh folder to unpack into, and the tests then look at the returned
 * Error and at what reached the disk. Most archive tests loop over both kinds, since Extract
 * handles folders and modes slightly differently for each, and empty the folder before each round.
 */
#include "Harlix/component/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace harlix::component::updater {
namespace {

namespace fs = std::filesystem;

// The type decides what `link` means: with AE_IFLNK it is the symbolic link's target, and with
// AE_IFREG a non-empty one turns the entry into a hard link, whose `data` is then not written. The
// defaults let a plain file be listed by name, type and contents alone.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // a file's contents
  std::string link;  // a symbolic or hard link's target
  mode_t perm = 0644;
};

// An archive in memory written by libarchive: "zip" or "tar.gz".
std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // The packed archive has to fit in this 1 MiB; the contents may be far larger, as 2 MiB of zeros
  // deflate to a few kilobytes.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    // The size goes into the header before the data, so it must equal what is written below;
    // folders and links carry no data and declare 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the archive's end records, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A file that is missing or can't be opened reads as an empty string, so comparing with non-empty
// contents also proves that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The unpack folder lies one level below the temporary root, so that an entry named
  // "../evil.txt" would land in the root, where the tests can look for it and TearDown removes it.
  // mkdtemp fills in the six X characters in place, which is why it gets a writable string.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norvane-archive-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    dest_ = root_ + "/out";
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, dest_;
};

TEST(DetectFileType, ByLeadingBytes) {
  // The explicit lengths keep a zero byte inside the string; built from a plain literal, the gzip
  // case would end after three bytes and count as unknown.
  struct Case {
    std::string bytes;
    CompressionType want;
  } cases[] = {
      {std::string("PK\x03\x04rest", 8), CompressionType::kZip},
      {std::string("\x1f\x8b\x08\x00", 4), CompressionType::kTarGz},
      {std::string("\x1f\x8b\x08", 3), CompressionType::kUnknown},  // three bytes are too few
      {"<html>", CompressionType::kUnknown},
      {"", CompressionType::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectFileType(c.bytes), c.want) << c.bytes;
  EXPECT_STREQ(CompressionName(CompressionType::kTarGz), "tar.gz");
}

// "/h/uix" shares its leading characters with "/h/ui" but is a sibling, so comparing string
// prefixes would not do. "/h/ui/a/../b" passes because it cleans to "/h/ui/b".
TEST(InDest, OnlyTheFolderAndBelow) {
  EXPECT_TRUE(InDest("/h/ui/a/b", "/h/ui"));
  EXPECT_TRUE(InDest("/h/ui", "/h/ui"));
  EXPECT_TRUE(InDest("/h/ui/a/../b", "/h/ui"));
  EXPECT_FALSE(InDest("/h/ui/../x", "/h/ui"));
  EXPECT_FALSE(InDest("/h/uix", "/h/ui"));
  EXPECT_FALSE(InDest("/etc/passwd", "/h/ui"));
}

TEST_F(ArchiveTest, UnpacksFilesAndFoldersOfBothKinds) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // No entry exists for "site/js", so its file shows that Extract makes missing parent folders
    // itself.
    const std::string bytes = MakeArchive(zip, {{"site/", AE_IFDIR, "", "", 0755},
                                                {"site/index.html", AE_IFREG, "<html>hi</html>", "", 0600},
                                                {"site/js/app.js", AE_IFREG, "run()", "", 0644}});
    ASSERT_FALSE(Extract(bytes, dest_)) << Extract(bytes, dest_).Text();
    EXPECT_EQ(Read(dest_ + "/site/index.html"), "<html>hi</html>");
    EXPECT_EQ(Read(dest_ + "/site/js/app.js"), "run()");
    // The mode 0600 has no group or other bits, so a usual umask leaves it unchanged and the
    // comparison stays exact.
    EXPECT_EQ(fs::status(dest_ + "/site/index.html").permissions() & fs::perms::all, fs::perms(0600));
  }
}

// Entries made to write outside the folder stop the unpacking; links are
// never created, so nothing later can be written through one.
TEST_F(ArchiveTest, RefusesEntriesThatLeaveTheFolderAndSkipsLinks) {
  // `refused` tells whether Extract must fail or must succeed while leaving the entry out.
  // "a/b/../../../evil.txt" cleans to "../evil.txt", one level above the folder. In the link case
  // "out" is skipped, so "out/evil.txt" ends up in a real folder of that name and nothing reaches
  // the root.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool refused;
  } cases[] = {
      {"climbing name", {{"ok.txt", AE_IFREG, "x"}, {"../evil.txt", AE_IFREG, "evil"}}, true},
      {"deep climbing name", {{"a/b/../../../evil.txt", AE_IFREG, "evil"}}, true},
      {"absolute name", {{"/tmp/evil.txt", AE_IFREG, "evil"}}, true},
      {"link out, then a file through it",
       {{"out", AE_IFLNK, "", "..", 0777}, {"out/evil.txt", AE_IFREG, "evil"}},
       false},
      {"hard link to a file outside", {{"hard", AE_IFREG, "", "../evil.txt"}}, false},
  };
  for (bool zip : {true, false}) {
    for (const auto& c : cases) {
      if (zip && std::string(c.what).starts_with("hard")) continue;  // zip has no hard links
      SCOPED_TRACE(std::string(zip ? "zip: " : "tar.gz: ") + c.what);
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      Error err = Extract(MakeArchive(zip, c.entries), dest_);
      if (c.refused) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.Text().starts_with("invalid file path: ")) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.Text();
      }
      EXPECT_FALSE(fs::exists(root_ + "/evil.txt"));
      // The contents are compared too, since an unrelated file of this name may already exist in
      // the shared /tmp.
      EXPECT_FALSE(fs::exists("/tmp/evil.txt") && Read("/tmp/evil.txt") == "evil");
      EXPECT_FALSE(fs::is_symlink(dest_ + "/out"));
      EXPECT_FALSE(fs::exists(dest_ + "/hard"));
    }
  }
}

// A small archive that inflates far beyond what it may unpack, and one of
// more entries than it may hold: both refused, in both kinds, before more
// than the bound was written.
TEST_F(ArchiveTest, BombsOfSizeOrEntriesAreRefused) {
  // The bounds are 1048576 bytes and 100 entries. Two files of 600 KiB pass one by one but not
  // together: after the first 614400 bytes, 434176 are left, fewer than the second one declares.
  const UnpackLimits limits{1 << 20, 100};
  std::vector<Entry> many;
  // Counting from 0 through 100 gives 101 entries, one too many; `exact` drops the last and must
  // unpack, because Extract sees the archive's end before it compares the count.
  for (int i = 0; i <= 100; ++i) many.push_back({"f" + std::to_string(i), AE_IFREG, "x"});
  std::vector<Entry> exact(many.begin(), many.end() - 1);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* refusal;  // empty: unpacked
  } cases[] = {
      {"one entry inflating to twice the bound",
       {{"zeros", AE_IFREG, std::string(2 << 20, '\0')}},
       "archive unpacks to more than 1048576 bytes"},
      {"entries that together pass the bound",
       {{"a", AE_IFREG, std::string(600 << 10, '\0')}, {"b", AE_IFREG, std::string(600 << 10, '\0')}},
       "archive unpacks to more than 1048576 bytes"},
      {"one entry past the count", many, "archive has more than 100 entries"},
      {"exactly the bound of entries", exact, ""},
      {"exactly the bound of bytes", {{"zeros", AE_IFREG, std::string(1 << 20, '\0')}}, ""},
  };
  for (bool zip : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zip ? "zip: " : "tar.gz: ") + c.what);
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      const std::string packed = MakeArchive(zip, c.entries);
      // Shows that the input itself is small, so that the refusal comes from the unpacked size or
      // the entry count.
      ASSERT_LT(packed.size(), 64u << 10);
      Error err = Extract(packed, dest_, limits);
      std::uintmax_t written = 0;
      // Partial output stays on disk after a refusal, so the files are summed to check that even
      // then the bound was kept.
      for (const auto& f : fs::recursive_directory_iterator(dest_)) {
        if (f.is_regular_file()) written += f.file_size();
      }
      EXPECT_LE(written, limits.max_bytes);
      if (*c.refusal == '\0') {
        EXPECT_FALSE(err) << err.Text();
      } else {
        EXPECT_EQ(err.Text(), c.refusal);
      }
    }
  }
}

TEST_F(ArchiveTest, DamagedOrUnknownBytesAreErrors) {
  EXPECT_EQ(Extract("abc", dest_).Text(), "unknown or unsupported file type");
  EXPECT_EQ(Extract("<html>404</html>", dest_).Text(), "unknown or unsupported file type");
  std::string zip = MakeArchive(true, {{"index.html", AE_IFREG, std::string(5000, 'a')}});
  // Half an archive still begins with the right signature, so DetectFileType accepts it and the
  // error has to come from reading the damaged data.
  EXPECT_TRUE(Extract(zip.substr(0, zip.size() / 2), dest_));
  std::string tgz = MakeArchive(false, {{"index.html", AE_IFREG, std::string(5000, 'a')}});
  EXPECT_TRUE(Extract(tgz.substr(0, tgz.size() / 2), dest_));
}

}  // namespace
}  // namespace harlix::component::updater
