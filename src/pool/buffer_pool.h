// The shared pool of byte buffers used by the copy paths (the UDP relay takes
// one per datagram, the TCP relay one per direction when it cannot splice).
// Six size classes: below 1024, 1024-2047, 2048-4095, 4096-8191, 8192-16383,
// 16384 and above. GetBuf/PutBuf may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwick::pool {

// A heap byte buffer with a length and a (fixed) capacity; move-only. Its
// bytes are not initialised when it is made.
class Buf {
 public:
  Buf() = default;
  explicit Buf(size_t size) : data_(new uint8_t[size]), size_(size), capacity_(size) {}
  Buf(Buf&& o) noexcept : data_(std::move(o.data_)), size_(o.size_), capacity_(o.capacity_) {
    o.size_ = o.capacity_ = 0;
  }
  Buf& operator=(Buf&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.size_ = o.capacity_ = 0;
    return *this;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Cuts or extends the length within the capacity (n <= capacity()).
  void resize(size_t n) { size_ = n <= capacity_ ? n : capacity_; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A buffer of exactly `size` bytes: the idle buffer of that size's class
// when it is large enough (a too small one is dropped), else a new one.
Buf GetBuf(size_t size);
// Hands a buffer back to the class of its capacity. A full class drops it.
void PutBuf(Buf&& buf);

// The class (0..5) of a size; exposed for tests.
int SizeClass(size_t size);
// Idle buffers currently held by a class (tests, status).
size_t IdleBuffers(int sizeClass);

}  // namespace tarnwick::pool
