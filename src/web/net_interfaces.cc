#include "web/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

namespace tarnwick::web {
namespace {

int prefixLength(const unsigned char* mask, size_t bytes) {
  int n = 0;
  for (size_t i = 0; i < bytes; ++i) n += std::popcount(static_cast<unsigned>(mask[i]));
  return n;
}

std::string addressText(const ifaddrs* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    int len = 32;
    if (a->ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      len = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    return std::string(buf) + "/" + std::to_string(len);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  int len = 128;
  if (a->ifa_netmask) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
    len = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
  }
  return std::string(buf) + "/" + std::to_string(len);
}

}  // namespace

std::vector<NetInterface> ListNetInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface* it = nullptr;
    for (auto& i : out) {
      if (i.Name == a->ifa_name) it = &i;
    }
    if (!it) {
      out.push_back(NetInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, {}});
      it = &out.back();
    }
    if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
      it->Addrs.push_back(addressText(a));
    }
  }
  freeifaddrs(list);
  return out;
}

Reply netinterfaces(const Request&) {
  const auto list = ListNetInterfaces();
  if (list.empty()) return Reply::Ret(0).With("data", nullptr);
  boost::json::array rows;
  for (const auto& i : list) {
    boost::json::array addrs;
    for (const auto& a : i.Addrs) addrs.emplace_back(a);
    rows.push_back(boost::json::object{{"Name", i.Name}, {"Up", i.Up}, {"Addrs", std::move(addrs)}});
  }
  return Reply::Ret(0).With("data", std::move(rows));
}

}  // namespace tarnwick::web
