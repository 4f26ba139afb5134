// The kernel half of the TCP fast path (base/sockmap.h): every message that
// arrives on a relayed socket goes straight to its peer socket's send side,
// counted per direction. Built with clang -target bpf and embedded in the
// program; user space sizes the maps before loading.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

// Where a socket's data goes: the peer's place in `socks` and this
// direction's counter in `bytes`.
struct peer_of {
  __u32 peer;
  __u32 slot;
};

// Redirect targets only: no program is attached to this map, so a socket
// sits here before its data is diverted (see `verdict_socks`).
struct {
  __uint(type, BPF_MAP_TYPE_SOCKMAP);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, __u32);
} socks SEC(".maps");

// The sockets whose data the verdict below diverts.
struct {
  __uint(type, BPF_MAP_TYPE_SOCKMAP);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, __u32);
} verdict_socks SEC(".maps");

// Socket cookie -> where its data goes.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 2);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u64);
  __type(value, struct peer_of);
} peers SEC(".maps");

// Bytes diverted per direction; user space maps it and reads it directly.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 2);
  __uint(map_flags, BPF_F_MMAPABLE);
  __type(key, __u32);
  __type(value, __u64);
} bytes SEC(".maps");

SEC("sk_skb/stream_verdict")
int relay_verdict(struct __sk_buff *skb) {
  // The end of stream comes as an empty message; sent on, it would count
  // as a failed send and break the peer's side. User space passes the
  // half-close on itself.
  if (skb->len == 0) return SK_DROP;
  __u64 cookie = bpf_get_socket_cookie(skb);
  struct peer_of *p = bpf_map_lookup_elem(&peers, &cookie);
  if (!p) return SK_PASS;
  __u32 slot = p->slot;
  __u64 *n = bpf_map_lookup_elem(&bytes, &slot);
  if (n) __sync_fetch_and_add(n, skb->len);
  return bpf_sk_redirect_map(skb, &socks, p->peer, 0);
}

char LICENSE[] SEC("license") = "GPL";
