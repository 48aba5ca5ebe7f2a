#include "base/wipe.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace tavik::wipe {

namespace {
// Zero without the compiler removing it as a dead store. explicit_bzero is
// several times faster than OPENSSL_cleanse on large buffers.
inline void Zero(void* p, std::size_t n) {
  if (n > 0) ::explicit_bzero(p, n);
}
}  // namespace

void Bytes(std::span<std::uint8_t> buf) { Zero(buf.data(), buf.size()); }

void Bytes(tavik::Bytes& buf) {
  // Wipe the whole capacity: bytes past size() may still hold an old secret.
  Zero(buf.data(), buf.capacity());
}

void Bytes(std::string& buf) { Zero(buf.data(), buf.capacity()); }

Buffer::Buffer(std::size_t size) { Resize(size); }

Buffer Buffer::Copy(ByteView src) {
  Buffer b;
  b.Append(src);
  return b;
}

Buffer Buffer::Copy(std::string_view src) { return Copy(AsBytes(src)); }

Buffer Buffer::Take(tavik::Bytes& src) {
  Buffer b = Copy(ByteView(src));
  Bytes(src);
  src.clear();
  return b;
}

Buffer Buffer::Take(std::string& src) {
  Buffer b = Copy(std::string_view(src));
  Bytes(src);
  src.clear();
  return b;
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), cap_(other.cap_) {
  other.size_ = 0;
  other.cap_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    cap_ = other.cap_;
    other.size_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

Buffer::~Buffer() { Clear(); }

void Buffer::Clear() {
  if (data_ && cap_ > 0) Zero(data_.get(), cap_);
  data_.reset();
  size_ = 0;
  cap_ = 0;
}

void Buffer::Reserve(std::size_t cap) {
  if (cap <= cap_) return;
  std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[cap]());
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
  if (data_ && cap_ > 0) Zero(data_.get(), cap_);
  data_ = std::move(fresh);
  cap_ = cap;
}

void Buffer::Resize(std::size_t size) {
  if (size > cap_) Reserve(std::max(size, cap_ * 2));
  if (size > size_) {
    std::memset(data_.get() + size_, 0, size - size_);
  } else if (size < size_) {
    Zero(data_.get() + size, size_ - size);
  }
  size_ = size;
}

void Buffer::Append(ByteView more) {
  if (more.empty()) return;
  const std::size_t old = size_;
  if (old + more.size() > cap_) {
    // more may view this buffer's own bytes, which Reserve moves and wipes:
    // keep its offset and read from the new storage.
    const auto base = reinterpret_cast<std::uintptr_t>(data_.get());
    const auto src = reinterpret_cast<std::uintptr_t>(more.data());
    const bool inside = data_ && src >= base && src < base + cap_;
    Reserve(std::max(old + more.size(), cap_ * 2));
    if (inside) more = ByteView(data_.get() + (src - base), more.size());
  }
  std::memcpy(data_.get() + old, more.data(), more.size());
  size_ = old + more.size();
}

bool Buffer::Equals(ByteView other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(data_.get(), other.data(), size_) == 0;
}

}  // namespace tavik::wipe
