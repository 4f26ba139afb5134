// Interface detection inside a network namespace the test makes: a forked
// child enters new user and network namespaces, builds veth pairs with
// addresses over rtnetlink, runs the detection and sends the results back
// through a pipe. Skipped where namespaces cannot be made.
#include "config/net_interface.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "core/testing/assert_ok.h"
#include "util/testing/log_capture.h"

namespace tarnwick::config {
namespace {

// A request under construction with its attributes, nested ones included.
class NetlinkMessage {
 public:
  NetlinkMessage(uint16_t type, uint16_t flags) {
    h()->nlmsg_len = NLMSG_LENGTH(0);
    h()->nlmsg_type = type;
    h()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  nlmsghdr* h() { return reinterpret_cast<nlmsghdr*>(buf_); }
  template <class T>
  T* Append(const T& v) {
    return static_cast<T*>(appendBytes(&v, sizeof v));
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr* a = static_cast<rtattr*>(appendBytes(nullptr, RTA_LENGTH(len)));
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    if (len) std::memcpy(RTA_DATA(a), data, len);
  }
  void Attr(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  size_t Begin(uint16_t type) {
    const size_t at = h()->nlmsg_len;
    Attr(type, nullptr, 0);
    return at;
  }
  void End(size_t at) {
    reinterpret_cast<rtattr*>(buf_ + at)->rta_len = static_cast<uint16_t>(h()->nlmsg_len - at);
  }

 private:
  void* appendBytes(const void* data, size_t len) {
    const size_t at = NLMSG_ALIGN(h()->nlmsg_len);
    std::memset(buf_ + at, 0, RTA_ALIGN(len));
    if (data) std::memcpy(buf_ + at, data, len);
    h()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(len));
    return buf_ + at;
  }
  alignas(nlmsghdr) char buf_[1024] = {0};
};

// Sends one request and waits for its acknowledgement; the errno text on failure.
std::string talk(NetlinkMessage& m) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return strerror(errno);
  std::string result;
  if (send(fd, m.h(), m.h()->nlmsg_len, 0) < 0) {
    result = strerror(errno);
  } else {
    alignas(nlmsghdr) char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n < 0) {
      result = strerror(errno);
    } else if (h->nlmsg_type == NLMSG_ERROR) {
      const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err != 0) result = strerror(-err);
    }
  }
  close(fd);
  return result;
}

std::string addVeth(const std::string& a, const std::string& b) {
  NetlinkMessage m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  m.Append(ifinfomsg{});
  m.Attr(IFLA_IFNAME, a);
  const size_t info = m.Begin(IFLA_LINKINFO);
  m.Attr(IFLA_INFO_KIND, std::string("veth"));
  const size_t data = m.Begin(IFLA_INFO_DATA);
  const size_t peer = m.Begin(VETH_INFO_PEER);
  m.Append(ifinfomsg{});
  m.Attr(IFLA_IFNAME, b);
  m.End(peer);
  m.End(data);
  m.End(info);
  return talk(m);
}

std::string setUp(const std::string& name) {
  NetlinkMessage m(RTM_NEWLINK, 0);
  ifinfomsg i{};
  i.ifi_index = static_cast<int>(if_nametoindex(name.c_str()));
  i.ifi_flags = IFF_UP;
  i.ifi_change = IFF_UP;
  m.Append(i);
  return talk(m);
}

struct AddrSpec {
  const char* dev;
  const char* addr;
  int prefix;
  bool dad = false;         // run duplicate detection (else nodad)
  bool deprecated = false;  // preferred lifetime 0
};

std::string addAddr(const AddrSpec& s) {
  NetlinkMessage m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg a{};
  unsigned char bytes[16];
  a.ifa_family = inet_pton(AF_INET, s.addr, bytes) == 1 ? AF_INET : AF_INET6;
  if (a.ifa_family == AF_INET6) inet_pton(AF_INET6, s.addr, bytes);
  a.ifa_prefixlen = static_cast<unsigned char>(s.prefix);
  a.ifa_index = if_nametoindex(s.dev);
  const uint32_t flags = s.dad ? 0 : IFA_F_NODAD;
  a.ifa_flags = static_cast<unsigned char>(flags);
  m.Append(a);
  const size_t len = a.ifa_family == AF_INET ? 4 : 16;
  m.Attr(IFA_LOCAL, bytes, len);
  m.Attr(IFA_ADDRESS, bytes, len);
  m.Attr(IFA_FLAGS, &flags, sizeof flags);
  if (s.deprecated) {
    ifa_cacheinfo ci{};
    ci.ifa_prefered = 0;
    ci.ifa_valid = 0xFFFFFFFFu;
    m.Attr(IFA_CACHEINFO, &ci, sizeof ci);
  }
  return talk(m);
}

// Results keyed by name, each a list of texts, written as
// key \x1e value \x1e value ... \x1f.
using Results = std::map<std::string, std::vector<std::string>>;

std::string encode(const Results& r) {
  std::string out;
  for (const auto& [k, vs] : r) {
    out += k;
    for (const auto& v : vs) out += "\x1e" + v;
    out += "\x1f";
  }
  return out;
}

Results decode(const std::string& s) {
  Results r;
  size_t start = 0;
  while (start < s.size()) {
    const size_t end = s.find('\x1f', start);
    std::string rec = s.substr(start, end - start);
    std::vector<std::string> parts;
    size_t p = 0;
    while (true) {
      const size_t q = rec.find('\x1e', p);
      parts.push_back(rec.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    r[parts[0]] = std::vector<std::string>(parts.begin() + 1, parts.end());
    start = end + 1;
  }
  return r;
}

// Runs `body` in the child inside new namespaces. The text "skip:" plus a
// reason when the namespaces or the links cannot be made.
std::string inNamespace(const std::function<Results()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "skip: pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      out = std::string("skip: unshare: ") + strerror(errno);
    } else {
      out = encode(body());
    }
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

// tw0 (up, peer tw1 up): 192.168.1.10/24, a deprecated 2001:db8::9, fe80::1,
// fd00::5, 2001:db8::5 and 2001:db8::7, which tw1 already holds, so its
// duplicate detection is still running or has failed.
// tw2 (up, peer tw3 down): 169.254.1.1/16 and 2001:db8:1::4, 2001:db8:1::5.
// tw3 (down): 10.0.0.1/24.  lo (up): 127.0.0.1/8, ::1.
Results buildAndDetect() {
  Results r;
  std::string err;
  for (auto [a, b] : {std::pair{"tw0", "tw1"}, std::pair{"tw2", "tw3"}}) {
    if (err.empty()) err = addVeth(a, b);
  }
  if (!err.empty()) return {{"skip", {"veth: " + err}}};
  for (const char* dev : {"lo", "tw1", "tw0", "tw2"}) {
    if (err.empty()) err = setUp(dev);
  }
  const AddrSpec addrs[] = {
      {"tw0", "192.168.1.10", 24},
      {"tw0", "2001:db8::9", 64, false, true},
      {"tw0", "fe80::1", 64},
      {"tw0", "fd00::5", 64},
      {"tw0", "2001:db8::5", 64},
      {"tw1", "2001:db8::7", 64},
      {"tw0", "2001:db8::7", 64, true},
      {"tw2", "169.254.1.1", 16},
      {"tw2", "2001:db8:1::4", 64},
      {"tw2", "2001:db8:1::5", 64},
      {"tw3", "10.0.0.1", 24},
  };
  for (const auto& a : addrs) {
    if (err.empty()) err = addAddr(a);
  }
  if (!err.empty()) return {{"error", {err}}};

  auto list = GetNetInterface();
  if (!list.ok()) return {{"error", {list.error().Message()}}};
  for (const auto& i : list->IPv4) r["v4 " + i.Name] = i.Address;
  for (const auto& i : list->IPv6) r["v6 " + i.Name] = i.Address;
  std::vector<std::string> order;
  for (const auto& i : list->IPv4) order.push_back(i.Name);
  r["v4 order"] = order;

  util::testing::LogCapture log;
  auto run = [&](const std::string& key, const std::function<std::string()>& f) {
    log.Clear();
    std::vector<std::string> out{f()};
    for (const auto& l : log.Lines()) out.push_back(l);
    r[key] = out;
  };
  for (const char* name : {"tw0", "tw2", "tw3", "TW0", "tw0.1"}) {
    run(std::string("ipv4 ") + name, [&] { return GetIpv4AddrFromInterface(name); });
  }
  run("ipv6 tw0", [] { return GetIpv6AddrFromInterface("tw0", ""); });
  run("ipv6 tw9", [] { return GetIpv6AddrFromInterface("tw9", ""); });
  // The expression picks the second of tw2's addresses, whichever order the
  // kernel lists them in.
  const auto& tw2 = r["v6 tw2"];
  if (tw2.size() == 2) {
    const std::string reg = "::" + tw2[1].substr(tw2[1].size() - 1) + "$";
    r["reg"] = {reg};
    run("ipv6 tw2 reg", [&] { return GetIpv6AddrFromInterface("tw2", reg); });
  }
  run("ipv6 tw2 bad reg", [] { return GetIpv6AddrFromInterface("tw2", "("); });
  return r;
}

TEST(NetInterface, DetectsAddressesInANamespace) {
  const std::string raw = inNamespace(buildAndDetect);
  if (raw.rfind("skip:", 0) == 0) GTEST_SKIP() << raw;
  Results r = decode(raw);
  if (r.count("skip")) GTEST_SKIP() << r["skip"][0];
  ASSERT_EQ(r.count("error"), 0u) << r["error"][0];

  using V = std::vector<std::string>;
  // Up interfaces only, private IPv4 allowed, link-local and loopback not.
  EXPECT_EQ(r["v4 order"], V{"tw0"});
  EXPECT_EQ(r["v4 tw0"], V{"192.168.1.10"});
  // IPv6: only 2000::/3, and neither the deprecated nor the duplicate one.
  EXPECT_EQ(r["v6 tw0"], V{"2001:db8::5"});
  EXPECT_EQ(r["v6 tw1"], V{"2001:db8::7"});
  EXPECT_EQ(r.count("v6 lo"), 0u);

  EXPECT_EQ(r["ipv4 tw0"], V{"192.168.1.10"});
  EXPECT_EQ(r["ipv4 tw2"], (V{"", "从网卡中获得IPv4失败! 网卡名:  tw2"}));
  EXPECT_EQ(r["ipv4 tw3"], (V{"", "从网卡中获得IPv4失败! 网卡名:  tw3"}));
  EXPECT_EQ(r["ipv4 TW0"], (V{"", "从网卡中获得IPv4失败! 网卡名:  TW0"}));
  EXPECT_EQ(r["ipv4 tw0.1"], (V{"", "从网卡中获得IPv4失败! 网卡名:  tw0.1"}));
  EXPECT_EQ(r["ipv6 tw0"], V{"2001:db8::5"});
  EXPECT_EQ(r["ipv6 tw9"], (V{"", "从网卡中获得IPv6失败! 网卡名:  tw9"}));

  const V tw2 = r["v6 tw2"];
  ASSERT_EQ(tw2.size(), 2u);
  const std::string reg = r["reg"][0];
  EXPECT_EQ(r["ipv6 tw2 reg"], (V{tw2[1], "IPv6将使用正则表达式 " + reg + " 进行匹配",
                                  "第 1 个地址 " + tw2[0] + " 不匹配, 将匹配下一个地址",
                                  "匹配成功! 匹配到地址:  " + tw2[1]}));
  EXPECT_EQ(r["ipv6 tw2 bad reg"], (V{tw2[0], "IPv6将使用正则表达式 ( 进行匹配",
                                      "第 1 个地址 " + tw2[0] + " 不匹配, 将匹配下一个地址",
                                      "第 2 个地址 " + tw2[1] + " 不匹配, 将匹配下一个地址",
                                      "没有匹配到任何一个IPv6地址, 将使用第一个地址"}));
}

// The admin's listing names every interface with its prefix lengths, and
// needs no namespace of its own.
TEST(InterfaceAddresses, LoopbackIsListedWithItsAddress) {
  const auto list = ListInterfaceAddresses();
  ASSERT_OK(list);
  bool found = false;
  for (const auto& i : *list) {
    if (i.Name != "lo") continue;
    found = true;
    EXPECT_TRUE(i.Up);
    EXPECT_NE(std::find(i.Addrs.begin(), i.Addrs.end(), "127.0.0.1/8"), i.Addrs.end());
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tarnwick::config
