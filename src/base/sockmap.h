// The kernel fast path of the TCP relay: a connection whose rule needs
// nothing per byte (no bandwidth cap, no PROXY header) hands both sockets to
// a BPF sockmap whose stream verdict program (bpf/relay_verdict.bpf.c)
// sends each socket's data on to its peer inside the kernel, so the relay's
// loop is not woken per message. The loop still watches both sockets for
// the end of stream and for errors: it passes a half-close on once what came
// before it has reached the peer, and it closes and kills as before.
//
// Bytes are counted per direction in a BPF array the process maps; a
// connection's counts join its proxy's counters when it ends, and the
// proxy's readers (FastTrafficRead) add the live ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::base {

// The setting: new connections may take the fast path (when it is usable).
extern std::atomic<bool> tcpKernelFastPath;
// Its value when the configuration does not say: off, since it wins on
// request/response traffic only; bulk streams outrun the kernel's sending
// worker, leave the path and end up slower (bench/README.md, "TCP kernel
// fast path").
inline constexpr bool kDefaultTCPKernelFastPath = false;

// Decides once (when the setting is first on) whether the fast path works here (the program loads and
// attaches, which needs kernel support and CAP_BPF/CAP_NET_ADMIN; the BPF
// JIT is on; a loopback pair of connections relays through it) and logs
// which path TCP connections take. Later calls do nothing. Without it
// every connection is spliced.
void InitTCPFastPath();
// Whether the self-test passed.
bool TCPFastPathUsable();
// Why it did not (empty when it did, or before InitTCPFastPath).
std::string TCPFastPathUnusableReason();

// One connection's two sockets in the kernel path, owned by the
// connection, used on its loop's thread only.
class FastLink {
 public:
  // Puts a connected client and target socket into the path, counted for
  // `owner` (the proxy), or null when the path is off, unusable or full
  // (the caller then relays them itself). Nothing may have been read from
  // either socket nor written to it: what is queued is passed on first.
  // `failed`: the path took part of the connection and cannot give it back
  // in order, so the caller must end it.
  static std::unique_ptr<FastLink> Attach(const void* owner, int clientFd, int targetFd, bool& failed);
  // Takes both sockets out of the path and adds their counts to `in` and
  // `out` (client to target, target to client), atomically for
  // FastTrafficRead.
  void Release(std::atomic<int64_t>& in, std::atomic<int64_t>& out);
  ~FastLink();

  // The kernel takes what a source sends off its socket at once and queues
  // it for the peer's send side without limit; a receiver slower than its
  // sender would let that queue grow without end. The loop's sweep (every
  // few milliseconds while the loop has links) calls `backlogged(loop,
  // key)` on the loop's thread when a direction has more than a little
  // queued there, and the connection then leaves the path: StopDiverting,
  // then Settled until true, then Release, and the loop relays the rest
  // itself (flow control again as the relay's own path has it).
  using BackloggedFn = void (*)(int loop, uint64_t key);
  void Watch(int loop, uint64_t key, BackloggedFn backlogged);
  // New data stays in the sockets' receive queues from now on.
  void StopDiverting();
  // After StopDiverting: true once what the kernel took has all been
  // written to the peers (checked twice, a timer tick apart, so that a
  // verdict still running elsewhere has finished).
  bool Settled();

  // Bytes passed so far in direction 0 (client to target) or 1.
  int64_t Bytes(int dir) const;
  // After an end of stream from direction dir's source: true once every
  // byte it sent before it has been written to the other socket, so its
  // half-close may follow.
  bool Drained(int dir) const;

  FastLink(const FastLink&) = delete;
  FastLink& operator=(const FastLink&) = delete;

 private:
  FastLink(const void* owner, uint32_t pair, const int fds[2]);
  friend struct LoopSweep;
  // Bytes the kernel took from direction dir's source not yet in the peer
  // socket; -1 when the socket cannot say.
  int64_t backlog(int dir) const;
  void unwatch();
  const void* owner_;
  uint32_t pair_;
  int fd_[2];
  uint64_t cookie_[2] = {0, 0};
  int64_t writtenBase_[2] = {0, 0};  // each socket's write count when it joined
  bool released_ = false;
  bool diverting_ = true;
  // The sweep's view (loop thread only).
  int loop_ = -1;
  uint64_t key_ = 0;
  BackloggedFn backlogged_ = nullptr;
  size_t watchIndex_ = 0;
  int64_t seen_[2] = {0, 0};  // passed counts at the last sweep or settle check
  bool settleSeen_ = false;
};

// `base` (a proxy's counter for direction dir) plus what its connections in
// the fast path have passed so far that way.
int64_t FastTrafficRead(const void* owner, int dir, const std::atomic<int64_t>& base);

}  // namespace tarnwick::base
