// Zeroing of secret bytes, and a move-only buffer that zeroes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tavik::wipe {

// Bytes overwrites every byte of the buffer with zero, in a way the compiler
// may not optimise away.
void Bytes(std::span<std::uint8_t> buf);
void Bytes(tavik::Bytes& buf);
void Bytes(std::string& buf);

// Buffer holds secret bytes (keys, unseal material, token secrets,
// plaintexts). It is move-only; its storage is zeroed when the buffer is
// destroyed, assigned over, cleared, or grown into new storage, so no copy of
// the secret is left behind in freed memory.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size);
  // Copies the given bytes into a new secret buffer.
  static Buffer Copy(ByteView src);
  static Buffer Copy(std::string_view src);
  // Takes the bytes of src and zeroes src.
  static Buffer Take(tavik::Bytes& src);
  static Buffer Take(std::string& src);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  ByteView span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // Resize keeps the first bytes; new bytes are zero. Growing past the
  // capacity moves the bytes into new storage and zeroes the old.
  void Resize(std::size_t size);
  void Append(ByteView more);
  void Append(std::string_view more) { Append(AsBytes(more)); }
  // Clear zeroes the bytes and drops them.
  void Clear();

  // Constant-time comparison of contents.
  bool Equals(ByteView other) const;

 private:
  void Reserve(std::size_t cap);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace tavik::wipe
