#include "base/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tavik {
namespace {

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(WipeBytesTest, ZeroesInPlace) {
  Bytes v(40, 0xAA);
  wipe::Bytes(std::span<std::uint8_t>(v).subspan(8, 16));
  EXPECT_TRUE(AllZero(v.data() + 8, 16));
  EXPECT_EQ(v[7], 0xAA);
  EXPECT_EQ(v[24], 0xAA);

  wipe::Bytes(v);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_TRUE(AllZero(v.data(), v.size()));

  std::string s(50, 'k');  // long enough to live on the heap
  wipe::Bytes(s);
  EXPECT_EQ(s, std::string(50, '\0'));
  std::string small = "pin";
  wipe::Bytes(small);
  EXPECT_EQ(small, std::string(3, '\0'));

  Bytes empty;
  wipe::Bytes(empty);  // nothing to do, must not touch a null pointer
  wipe::Bytes(std::span<std::uint8_t>());
  EXPECT_TRUE(empty.empty());
}

TEST(WipeBytesTest, ReachesBytesPastTheSize) {
  // A vector shrunk after holding a secret still has it in its capacity.
  Bytes v(64, 0x5C);
  v.resize(4);
  const std::size_t cap = v.capacity();
  wipe::Bytes(v);
  ASSERT_EQ(v.capacity(), cap);
  EXPECT_TRUE(AllZero(v.data(), cap));
}

TEST(BufferTest, ConstructCopyAndCompare) {
  wipe::Buffer none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.Equals(ByteView()));
  EXPECT_EQ(none.view(), "");

  wipe::Buffer zeros(5);
  EXPECT_EQ(zeros.size(), 5u);
  EXPECT_TRUE(AllZero(zeros.data(), 5));

  const wipe::Buffer key = wipe::Buffer::Copy(std::string_view("secret"));
  EXPECT_EQ(key.view(), "secret");
  EXPECT_TRUE(key.Equals(AsBytes("secret")));
  EXPECT_FALSE(key.Equals(AsBytes("secreT")));
  EXPECT_FALSE(key.Equals(AsBytes("secre")));
  EXPECT_FALSE(key.Equals(AsBytes("secrets")));
  EXPECT_FALSE(key.Equals(ByteView()));
  EXPECT_FALSE(none.Equals(AsBytes("x")));

  const Bytes raw = {0, 1, 2, 0};
  const wipe::Buffer b = wipe::Buffer::Copy(ByteView(raw));
  EXPECT_EQ(b.size(), 4u);
  EXPECT_TRUE(b.Equals(raw));
  EXPECT_TRUE(std::equal(b.span().begin(), b.span().end(), raw.begin()));
}

TEST(BufferTest, MoveLeavesSourceEmpty) {
  wipe::Buffer a = wipe::Buffer::Copy(std::string_view("unseal-key"));
  wipe::Buffer b(std::move(a));
  EXPECT_EQ(b.view(), "unseal-key");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(a.data(), nullptr);

  wipe::Buffer c = wipe::Buffer::Copy(std::string_view("old"));
  c = std::move(b);
  EXPECT_EQ(c.view(), "unseal-key");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.data(), nullptr);

  // Assigning a buffer to itself keeps its contents.
  wipe::Buffer& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.view(), "unseal-key");

  // A moved-from buffer is usable again.
  a.Append(std::string_view("again"));
  EXPECT_EQ(a.view(), "again");
}

TEST(BufferTest, ClearAndResize) {
  wipe::Buffer b = wipe::Buffer::Copy(std::string_view("secret"));
  b.Resize(3);
  EXPECT_EQ(b.view(), "sec");
  // Growing again within the capacity brings back zeros, not the old bytes.
  b.Resize(6);
  EXPECT_EQ(b.view(), std::string_view("sec\0\0\0", 6));
  // Growing past the capacity keeps the prefix.
  b.Resize(1000);
  EXPECT_EQ(b.view().substr(0, 3), "sec");
  EXPECT_TRUE(AllZero(b.data() + 3, 997));
  b.Resize(0);
  EXPECT_TRUE(b.empty());
  b.Append(std::string_view("x"));
  EXPECT_EQ(b.view(), "x");

  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.size(), 0u);
  b.Clear();  // twice is fine
  EXPECT_TRUE(b.empty());
}

TEST(BufferTest, Append) {
  wipe::Buffer b;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    b.Append(std::string_view(&c, 1));
    want.push_back(c);
  }
  EXPECT_EQ(b.view(), want);
  b.Append(std::string_view());
  EXPECT_EQ(b.size(), 1000u);

  // Appending a view of the buffer's own bytes, also when that grows it.
  wipe::Buffer self = wipe::Buffer::Copy(std::string_view("abc"));
  self.Append(self.span());
  EXPECT_EQ(self.view(), "abcabc");
  self.Append(ByteView(self.span()).subspan(1, 2));
  EXPECT_EQ(self.view(), "abcabcbc");
  for (int i = 0; i < 4; ++i) self.Append(self.span());
  EXPECT_EQ(self.size(), 8u * 16);
  EXPECT_EQ(self.view().substr(self.size() - 8), "abcabcbc");
}

TEST(BufferTest, TakeZeroesItsSource) {
  Bytes src(48, 0x77);
  const std::uint8_t* old = src.data();
  const std::size_t cap = src.capacity();
  wipe::Buffer b = wipe::Buffer::Take(src);
  EXPECT_EQ(b.size(), 48u);
  EXPECT_TRUE(b.Equals(Bytes(48, 0x77)));
  EXPECT_TRUE(src.empty());
  // The storage is still the vector's own; the secret is gone from it.
  ASSERT_EQ(src.data(), old);
  EXPECT_TRUE(AllZero(src.data(), cap));

  std::string text(40, 's');
  const std::size_t tcap = text.capacity();
  wipe::Buffer t = wipe::Buffer::Take(text);
  EXPECT_EQ(t.view(), std::string(40, 's'));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(text.data()), tcap));

  Bytes none;
  EXPECT_TRUE(wipe::Buffer::Take(none).empty());
}

}  // namespace
}  // namespace tavik
