#include "pool/buffer_pool.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::pool {
namespace {

TEST(BufferPool, SizeClassBoundaries) {
  const std::pair<size_t, int> cases[] = {{0, 0},     {1023, 0},  {1024, 1},  {2047, 1},
                                          {2048, 2},  {4095, 2},  {4096, 3},  {8191, 3},
                                          {8192, 4},  {16383, 4}, {16384, 5}, {262144, 5}};
  for (const auto& [size, cls] : cases) EXPECT_EQ(cls, SizeClass(size)) << size;
}

TEST(BufferPool, ReusesOnlyFromTheClassOfTheSize) {
  // Run on a fresh thread so earlier tests' idle buffers do not interfere.
  std::thread([] {
    Buf big = GetBuf(2048);
    const uint8_t* bigData = big.data();
    PutBuf(std::move(big));
    Buf a = GetBuf(1500);  // class 1; the 2048-byte buffer is in class 2
    EXPECT_NE(bigData, a.data());
    EXPECT_EQ(1500u, a.size());
    const uint8_t* aData = a.data();
    PutBuf(std::move(a));
    Buf b = GetBuf(1500);
    EXPECT_EQ(aData, b.data());
    EXPECT_EQ(1500u, b.size());
    PutBuf(std::move(b));

    // Same class, too small: dropped, a new one of the exact size comes back.
    Buf small = GetBuf(1100);
    PutBuf(std::move(small));
    Buf larger = GetBuf(2000);
    EXPECT_EQ(2000u, larger.size());
    EXPECT_GE(larger.capacity(), 2000u);
    larger.data()[1999] = 7;  // usable to its length (ASan checks)
  }).join();
}

TEST(BufferPool, BuffersCrossThreads) {
  // Taken on one thread, given back on another (the UDP reader/forwarder
  // pattern); the class stays bounded.
  for (int round = 0; round < 3; ++round) {
    std::vector<Buf> bufs;
    std::thread([&] {
      for (int i = 0; i < 2000; ++i) bufs.push_back(GetBuf(1500));
    }).join();
    std::thread([&] {
      for (auto& b : bufs) PutBuf(std::move(b));
    }).join();
  }
  EXPECT_LE(IdleBuffers(1), 512u + 16u);
  EXPECT_GT(IdleBuffers(1), 0u);
}

}  // namespace
}  // namespace tarnwick::pool
