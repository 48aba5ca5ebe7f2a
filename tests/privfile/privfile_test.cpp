/*
 * Tests privfile's Read and ReadMaterial against real files in a fresh temporary directory per
 * test. Read is expected to return a file's bytes unchanged, and only for a regular file that is
 * not a symlink, has no group or other permission bits, and holds at most kMaxBytes. ReadMaterial
 * goes through the same checks, then trims white space and refuses a result that is empty. Files
 * are made with Write, which sets the exact mode after writing so the process umask does not
 * decide it.
 */
#include "privfile/privfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavik::privfile {
namespace {

class PrivfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in this buffer, so after the call tmpl holds the created
    // directory's path; the ASSERT ends the test if it could not be made.
    char tmpl[] = "/tmp/tavik-privfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all also takes the fifo and the symlink that some tests leave in the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, so the content is
    // on disk before chmod runs.
    std::ofstream(path, std::ios::binary) << content;
    // chmod sets the exact mode whatever the umask; a failure is reported here, but the path is
    // still returned.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};

// Only modes with no group or other bits pass: 0700 shows that owner execute is allowed, and 0610
// shows that a single group execute bit is enough to be refused. The error shows the mode in ls
// form.
TEST_F(PrivfileTest, ModesThatPassAndFail) {
  struct Case {
    mode_t mode;
    std::string listing;  // empty: accepted
  };
  const Case cases[] = {
      {0600, ""}, {0400, ""}, {0700, ""},
      {0640, "-rw-r-----"}, {0604, "-rw----r--"}, {0610, "-rw---x---"}, {0777, "-rwxrwxrwx"},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file "key" with the same content and then applies that case's
    // mode.
    const std::string path = Write("key", "k\n", c.mode);
    auto got = Read(path);
    if (c.listing.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->view(), "k\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                path + " is mode " + c.listing +
                    "; it must not be accessible by group or others (chmod 600 it)");
    }
  }
}

TEST_F(PrivfileTest, MaterialIsTrimmed) {
  // The leading space and tab and the trailing \r\n and UTF-8 sequence \xC2\xA0 are trimmed as
  // white space, while the space inside "abc def" stays.
  const std::string path = Write("key", "  \tabc def\r\n\xC2\xA0", 0600);
  auto raw = Read(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->view(), "  \tabc def\r\n\xC2\xA0");
  auto m = ReadMaterial(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->view(), "abc def");

  // Non-UTF-8 bytes at the edges are material, not white space.
  const std::string bin = Write("bin", "\xFF key \x80", 0600);
  auto b = ReadMaterial(bin);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->view(), "\xFF key \x80");
}

TEST_F(PrivfileTest, OnlyWhiteSpaceIsEmptyMaterial) {
  // Read accepts a white-space-only file; only ReadMaterial calls it empty, and a zero-length file
  // gets the same message.
  const std::string path = Write("blank", " \n\n\t ", 0600);
  EXPECT_TRUE(Read(path));
  auto m = ReadMaterial(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), path + " is empty");
  const std::string empty = Write("empty", "", 0600);
  ASSERT_FALSE(ReadMaterial(empty));
  EXPECT_EQ(ReadMaterial(empty).error().message(), empty + " is empty");
}

TEST_F(PrivfileTest, SizeLimit) {
  // kMaxBytes is an inclusive limit: exactly kMaxBytes bytes are read and one more is refused,
  // with the limit shown as 1048576 in the message.
  const std::string exact = Write("exact", std::string(kMaxBytes, 'a'), 0600);
  auto got = Read(exact);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxBytes);
  const std::string over = Write("over", std::string(kMaxBytes + 1, 'a'), 0600);
  auto big = Read(over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), over + " exceeds 1048576 bytes; trim it");
}

TEST_F(PrivfileTest, NotARegularFileOrALink) {
  // A directory fails the regular-file check before any content is read.
  auto d = Read(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), dir_ + " is not a regular file");

  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = Read(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), fifo + " is not a regular file");

  const std::string target = Write("target", "secret", 0600);
  const std::string link = dir_ + "/link";
  // The link points at a valid 0600 file, yet open refuses it with the symlink-loop message, so
  // links are not followed at all.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto l = Read(link);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "open " + link + ": too many levels of symbolic links");

  // A missing file fails at open, with the path and the system error text in the message.
  auto missing = ReadMaterial(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/absent: no such file or directory");
}

}  // namespace
}  // namespace tavik::privfile
