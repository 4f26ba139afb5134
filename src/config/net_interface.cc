#include "config/net_interface.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "core/format.h"
#include "core/log.h"

namespace tarnwick::config {
namespace {

struct Link {
  int index = 0;
  std::string name;
  bool up = false;
};

struct Addr {
  int index = 0;
  int family = 0;
  unsigned char bytes[16] = {0};
  uint32_t flags = 0;
  int prefixLength = 0;
};

// What one pair of dumps says: every link, and every IPv4/IPv6 address.
struct Dumps {
  std::vector<Link> links;
  std::vector<Addr> addrs;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// NLMSG_OK with both sides of its last comparison unsigned (the macro compares
// the header's unsigned length with the signed count left). `len` stays signed:
// NLMSG_NEXT takes the aligned length off it, which may step below zero.
bool messageFits(const nlmsghdr* h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

// One rtnetlink dump; `onMessage` sees every message of it. Returns errno
// text on failure.
std::optional<std::string> dump(uint16_t type, const std::function<void(const nlmsghdr*)>& onMessage) {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::string(strerror(errno));
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::string(strerror(errno));
  }
  alignas(nlmsghdr) char buf[32 * 1024];
  while (true) {
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(strerror(errno));
    }
    if (n == 0) return std::string("netlink socket closed");
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); messageFits(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return std::string(strerror(-e->error));
      }
      onMessage(h);
    }
  }
}

bool globalUnicast(const Addr& a) {
  const unsigned char* b = a.bytes;
  if (a.family == AF_INET) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !unspecified && !broadcast && b[0] != 127 && (b[0] & 0xf0) != 0xe0 && !(b[0] == 169 && b[1] == 254);
  }
  static const unsigned char zero[16] = {0};
  const bool unspecifiedOrLoopback = std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1);
  return !unspecifiedOrLoopback && b[0] != 0xff && !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// An address the kernel may take back or never let us use: privacy
// (temporary) addresses, ones past their preferred lifetime, and ones still
// in or failed by duplicate detection.
bool unstableIPv6(uint32_t flags) {
  return flags & (IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED);
}

std::string text(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a.family, a.bytes, buf, sizeof buf);
  return buf;
}

// The links and their addresses; the error is why the link dump failed. A
// failed address dump leaves every link without addresses.
std::optional<std::string> readDumps(Dumps& d) {
  auto& links = d.links;
  auto& addrs = d.addrs;
  auto failed = dump(RTM_GETLINK, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = info->ifi_index;
    l.up = (info->ifi_flags & IFF_UP) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* rta = IFLA_RTA(info); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type == IFLA_IFNAME) l.name = static_cast<const char*>(RTA_DATA(rta));
    }
    links.push_back(std::move(l));
  });
  if (failed) return failed;

  // A failed address dump leaves every interface without addresses.
  (void)dump(RTM_GETADDR, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    Addr a;
    a.index = static_cast<int>(info->ifa_index);
    a.family = info->ifa_family;
    a.flags = info->ifa_flags;
    a.prefixLength = info->ifa_prefixlen;
    const size_t size = a.family == AF_INET ? 4 : 16;
    bool haveLocal = false, haveAddress = false;
    unsigned char address[16] = {0};
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* rta = IFA_RTA(info); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(uint32_t)) {
        std::memcpy(&a.flags, RTA_DATA(rta), sizeof(uint32_t));
      } else if (rta->rta_type == IFA_LOCAL && RTA_PAYLOAD(rta) >= size) {
        std::memcpy(a.bytes, RTA_DATA(rta), size);
        haveLocal = true;
      } else if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) >= size) {
        std::memcpy(address, RTA_DATA(rta), size);
        haveAddress = true;
      }
    }
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    if (!haveLocal && !haveAddress) return;
    if (!haveLocal) std::memcpy(a.bytes, address, size);
    addrs.push_back(a);
  });
  return std::nullopt;
}

}  // namespace

core::Result<NetInterfaceList> GetNetInterface() {
  Dumps d;
  if (auto failed = readDumps(d)) {
    // Printed, not logged: the caller logs its own line for the task.
    std::printf("RTM_GETLINK failed, err: %s\n", failed->c_str());
    std::fflush(stdout);
    return core::Error(*failed);
  }
  const auto& links = d.links;
  const auto& addrs = d.addrs;

  NetInterfaceList out;
  for (const auto& l : links) {
    if (!l.up) continue;
    NetInterface v4{l.name, {}}, v6{l.name, {}};
    for (const auto& a : addrs) {
      if (a.index != l.index || !globalUnicast(a)) continue;
      if (a.family == AF_INET) {
        v4.Address.push_back(text(a));
      } else if ((a.bytes[0] & 0xe0) == 0x20 && !unstableIPv6(a.flags)) {  // inside 2000::/3
        v6.Address.push_back(text(a));
      }
    }
    if (!v4.Address.empty()) out.IPv4.push_back(std::move(v4));
    if (!v6.Address.empty()) out.IPv6.push_back(std::move(v6));
  }
  return out;
}

core::Result<std::vector<InterfaceAddresses>> ListInterfaceAddresses() {
  Dumps d;
  if (auto failed = readDumps(d)) return core::Error(*failed);
  std::vector<InterfaceAddresses> out;
  for (const auto& l : d.links) {
    InterfaceAddresses i{l.name, l.up, {}};
    for (const auto& a : d.addrs) {
      if (a.index == l.index) i.Addrs.push_back(text(a) + "/" + std::to_string(a.prefixLength));
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::string GetIpv4AddrFromInterface(const std::string& name) {
  auto list = GetNetInterface();
  if (!list.ok()) {
    core::LogLine("从网卡获得IPv4失败!");
    return "";
  }
  for (const auto& i : list->IPv4) {
    if (i.Name == name && !i.Address.empty()) return i.Address.front();
  }
  core::LogLine("从网卡中获得IPv4失败! 网卡名:  " + name);
  return "";
}

std::string PickIpv6Address(const std::vector<std::string>& addresses, const std::string& ipv6Reg) {
  if (addresses.empty()) return "";
  if (!ipv6Reg.empty()) {
    core::Logf("IPv6将使用正则表达式 %s 进行匹配\n", ipv6Reg);
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    const re2::RE2 re(ipv6Reg, quiet);
    for (size_t n = 0; n < addresses.size(); ++n) {
      const std::string& addr = addresses[n];
      if (re.ok() && re2::RE2::PartialMatch(addr, re)) {
        core::LogLine("匹配成功! 匹配到地址:  " + addr);
        return addr;
      }
      core::Logf("第 %d 个地址 %s 不匹配, 将匹配下一个地址\n", n + 1, addr);
    }
    core::LogLine("没有匹配到任何一个IPv6地址, 将使用第一个地址");
  }
  return addresses.front();
}

std::string GetIpv6AddrFromInterface(const std::string& name, const std::string& ipv6Reg) {
  auto list = GetNetInterface();
  if (!list.ok()) {
    core::LogLine("从网卡获得IPv6失败!");
    return "";
  }
  for (const auto& i : list->IPv6) {
    if (i.Name != name || i.Address.empty()) continue;
    return PickIpv6Address(i.Address, ipv6Reg);
  }
  core::LogLine("从网卡中获得IPv6失败! 网卡名:  " + name);
  return "";
}

}  // namespace tarnwick::config
