#include "config/list_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

#include "core/format.h"

namespace tarnwick::config {
namespace {

core::Error invalid(std::string message) { return core::Error(EINVAL, std::move(message)); }

bool zoneTextOk(std::string_view zone) {
  if (zone.empty() || zone.size() >= IF_NAMESIZE) return false;
  for (char ch : zone) {
    // Interface names are printable and carry neither blanks nor '/' or '%'.
    if (ch <= ' ' || ch >= 0x7f || ch == '/' || ch == '%') return false;
  }
  return true;
}

}  // namespace

core::Status CheckListAddress(std::string_view ip) {
  if (ip.empty()) return invalid("IP不能为空");
  if (ip.size() > kListAddressMaxSize) {
    return invalid(core::Sprintf("IP格式不正确: 长度%d超过%d", static_cast<int>(ip.size()),
                                 static_cast<int>(kListAddressMaxSize)));
  }
  const std::string text(ip);
  char back[INET6_ADDRSTRLEN];
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, back, sizeof back);
    if (text != back) return invalid(core::Sprintf("IP请写成 %s", back));
    return core::Ok();
  }
  const size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  in6_addr v6;
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return invalid(core::Sprintf("IP格式不正确: %s", text));
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], back, sizeof back);
    return invalid(core::Sprintf("IPv4映射的地址请写成 %s", back));
  }
  ::inet_ntop(AF_INET6, &v6, back, sizeof back);
  if (percent == std::string::npos && IN6_IS_ADDR_LINKLOCAL(&v6)) {
    // A link-local peer always arrives with its interface.
    return invalid(core::Sprintf("链路本地地址需带网卡名, 如 %s%%eth0", back));
  }
  if (percent != std::string::npos) {
    // Only link-local peers arrive with a zone; anywhere else it never matches.
    if (!IN6_IS_ADDR_LINKLOCAL(&v6)) return invalid(core::Sprintf("IP请写成 %s", back));
    if (!zoneTextOk(std::string_view(text).substr(percent + 1))) {
      return invalid(core::Sprintf("IP格式不正确: %s", text));
    }
  }
  if (address != back) {
    const std::string zone = percent == std::string::npos ? "" : text.substr(percent);
    return invalid(core::Sprintf("IP请写成 %s%s", back, zone));
  }
  return core::Ok();
}

}  // namespace tarnwick::config
