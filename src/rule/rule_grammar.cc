#include "rule/rule_grammar.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/format.h"

namespace tarnwick::rule {
namespace {

constexpr std::string_view kProxyTypes[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};

// Splits at every occurrence of `sep`, left to right; an empty text is one
// empty piece, as are the ends around a leading or trailing separator.
std::vector<std::string> splitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done)).append(to);
    done = at + from.size();
  }
  return out.append(text.substr(done));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool isIPLiteral(const std::string& text) {
  // inet_pton reads up to the first NUL; "::1\0,junk" must not pass as ::1.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

core::Status checkProxyType(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    if (std::find(std::begin(kProxyTypes), std::end(kProxyTypes), t) == std::end(kProxyTypes)) {
      return core::Errorf("unsupport Proxy Type:%s", t);
    }
  }
  return core::Ok();
}

enum class AddressMode { kListen, kTarget, kSingle };

struct IPAndPorts {
  std::string ip;
  std::string ports;
};

// Splits one address piece at its last ":". Callers replace the error with
// their own message, so its text is never shown.
core::Result<IPAndPorts> getIpAndPortFromAddress(std::string_view piece, AddressMode mode) {
  const size_t colon = piece.rfind(':');
  if (mode == AddressMode::kListen) {
    if (colon != std::string_view::npos && colon >= 1) {
      return IPAndPorts{std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1))};
    }
    if (piece.empty()) return IPAndPorts{};
    if (isIPLiteral(std::string(piece))) return IPAndPorts{std::string(piece), ""};
    if (piece.front() == ':') piece.remove_prefix(1);
    return IPAndPorts{"", std::string(piece)};
  }
  if (colon == std::string_view::npos) {
    if (mode == AddressMode::kSingle) return IPAndPorts{};
    return IPAndPorts{std::string(piece), ""};  // a host name without port passes as written
  }
  IPAndPorts out;
  out.ports = std::string(piece.substr(colon + 1));
  if (colon >= 2) {
    std::string ip(piece.substr(0, colon));
    std::erase(ip, '[');
    std::erase(ip, ']');
    if (!isIPLiteral(ip)) return core::Errorf("invalid IP address %s", ip);
    out.ip = std::move(ip);
  }
  return out;
}

// One range ("8000-8002") or single port ("80"); the text holds no ",".
core::Result<std::vector<int>> rangeToList(std::string_view text) {
  const auto bounds = splitAll(text, "-");
  if (bounds.size() > 2) return core::Errorf("端口%s格式有误", text);
  if (bounds.size() == 1) {
    auto port = portStrToi(bounds[0]);
    if (!port.ok()) return core::Errorf("端口格式有误!%s", port.error());
    return std::vector<int>{*port};
  }
  auto start = portStrToi(bounds[0]);
  if (!start.ok()) return core::Errorf("端口格式有误!%s", bounds[0]);
  auto end = portStrToi(bounds[1]);
  if (!end.ok()) return core::Errorf("端口格式有误!%s", bounds[1]);
  if (*start >= *end) return core::Errorf("前一个端口[%d]要小于后一个端口[%d]", *start, *end);
  std::vector<int> ports;
  ports.reserve(*end - *start + 1);
  for (int p = *start; p <= *end; ++p) ports.push_back(p);
  return ports;
}

std::optional<std::vector<int>> nonEmpty(std::vector<int> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

core::Result<int> portStrToi(std::string_view text) {
  // A decimal integer with an optional sign, the whole text and nothing else.
  const std::string s(text);
  size_t digitsFrom = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (digitsFrom == s.size() ||
      !std::all_of(s.begin() + digitsFrom, s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return core::Errorf("端口格式有误:parsing %q: invalid syntax", s);
  }
  errno = 0;
  const long long value = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return core::Errorf("端口格式有误:parsing %q: value out of range", s);
  if (value < 1 || value > 65535) return core::Errorf("端口[%d]超出范围", static_cast<int64_t>(value));
  return static_cast<int>(value);
}

core::Result<std::vector<int>> portsStrToIList(std::string_view text) {
  if (text.empty()) return std::vector<int>{};
  if (!contains(text, ",")) return rangeToList(text);
  std::vector<int> ports;
  for (const auto& piece : splitAll(text, ",")) {
    if (piece.empty()) continue;
    auto part = rangeToList(piece);
    if (!part.ok()) return core::Errorf("端口参数处理出错:%s", part.error());
    ports.insert(ports.end(), part->begin(), part->end());
  }
  return ports;
}

core::Result<std::vector<std::string>> getProxyTypeList(std::string_view protocols) {
  std::vector<std::string> types;
  std::string text(protocols);
  if (contains(text, "tcp4") && contains(text, "tcp6")) {
    types.emplace_back("tcp");
    text = replaceAll(replaceAll(text, "tcp4", ","), "tcp6", ",");
  }
  if (contains(text, "udp4") && contains(text, "udp6")) {
    types.emplace_back("udp");
    text = replaceAll(replaceAll(text, "udp4", ","), "udp6", ",");
  }
  auto has = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  for (auto& piece : splitAll(text, ",")) {
    if (piece.size() < 3 || has(piece)) continue;
    if ((piece == "tcp4" || piece == "tcp6") && has("tcp")) continue;
    if ((piece == "udp4" || piece == "udp6") && has("udp")) continue;
    types.push_back(std::move(piece));
  }
  if (auto s = checkProxyType(types); !s.ok()) return s.error();
  return types;
}

core::Result<ParsedRule> createSubRuleListFromConfigure(std::string_view rule) {
  const auto atPieces = splitAll(rule, "@");
  if (atPieces.size() > 2) return core::Errorf("relay参数:%s格式有误!000", rule);
  const std::string protocolText = atPieces.size() == 2 ? atPieces[0] : "tcp,udp";
  const std::string& addressText = atPieces.back();

  auto types = getProxyTypeList(protocolText);
  if (!types.ok()) return types.error();

  ParsedRule parsed;
  for (size_t i = 0; i < types->size(); ++i) {
    if (i) parsed.RelayType += ",";
    parsed.RelayType += (*types)[i];
  }

  const auto toPieces = splitAll(addressText, "to");
  if (toPieces.size() > 2) return core::Errorf("relay参数:%s格式有误!001", rule);

  std::vector<int> listenPorts;
  std::vector<int> targetPorts;
  if (toPieces.size() == 2) {
    const std::string& listenPart = toPieces[0];
    const std::string& targetPart = toPieces[1];
    auto listen = getIpAndPortFromAddress(listenPart, AddressMode::kListen);
    parsed.ListenIP = listen->ip;
    parsed.ListenPorts = listen->ports;
    auto lp = portsStrToIList(parsed.ListenPorts);
    if (!lp.ok()) return core::Errorf("参数中绑定端口部分参数[%s]格式有误", parsed.ListenPorts);
    listenPorts = std::move(*lp);

    if (contains(targetPart, ",")) {
      if (listenPorts.size() != 1) return core::Errorf("均衡负载模式一条配置指定监听一个端口");
      parsed.BalanceTargetAddressList = splitAll(targetPart, ",");
      for (const auto& type : *types) {
        parsed.SubRuleList.push_back(SubRelayRule{type, parsed.ListenIP, listenPorts, "", std::nullopt,
                                                  parsed.BalanceTargetAddressList});
      }
      return parsed;
    }

    auto target = getIpAndPortFromAddress(targetPart, AddressMode::kTarget);
    if (!target.ok()) return core::Errorf("参数中目标地址部分参数[%s]格式有误", targetPart);
    parsed.TargetIP = target->ip;
    parsed.TargetPorts = target->ports;
    auto tp = portsStrToIList(parsed.TargetPorts);
    if (!tp.ok()) return core::Errorf("参数[%s]中的目标端口部分出错:%s", rule, tp.error());
    targetPorts = std::move(*tp);

    if (listenPorts.empty() && !targetPorts.empty()) {
      listenPorts = targetPorts;
      parsed.ListenPorts = parsed.TargetPorts;
    } else if (targetPorts.empty() && !listenPorts.empty()) {
      targetPorts = listenPorts;
      parsed.TargetPorts = parsed.ListenPorts;
    }
    if (listenPorts.size() != targetPorts.size()) {
      return core::Errorf("参数[%s]中监听端口数量和目标端口数量不一致", rule);
    }
  } else {
    const std::string& piece = toPieces[0];
    auto target = getIpAndPortFromAddress(piece, AddressMode::kSingle);
    if (!target.ok()) return core::Errorf("参数中目标地址部分参数[%s]格式有误", piece);
    auto ports = portsStrToIList(target->ports);
    if (!ports.ok()) return core::Errorf("参数[%s]中的目标端口部分出错:%s", rule, ports.error());
    parsed.TargetIP = target->ip;
    parsed.ListenPorts = parsed.TargetPorts = target->ports;
    listenPorts = targetPorts = std::move(*ports);
  }

  for (const auto& type : *types) {
    parsed.SubRuleList.push_back(SubRelayRule{type, parsed.ListenIP, nonEmpty(listenPorts),
                                              parsed.TargetIP, nonEmpty(targetPorts), std::nullopt});
  }
  return parsed;
}

std::string CanonicalRuleString(std::string_view relayType, std::string_view listenIP,
                                std::string_view listenPorts, std::string_view targetIP,
                                std::string_view targetPorts,
                                const std::optional<std::vector<std::string>>& balance) {
  if (balance && !balance->empty()) {
    std::string joined;
    for (size_t i = 0; i < balance->size(); ++i) {
      if (i) joined += ",";
      joined += (*balance)[i];
    }
    return core::Sprintf("%s@%s:%sto%s", relayType, listenIP, listenPorts, joined);
  }
  if (listenPorts == targetPorts) {
    if (!contains(targetIP, ":")) {
      return core::Sprintf("%s@%s:%sto%s", relayType, listenIP, listenPorts, targetIP);
    }
    // An IPv6 target needs a port separator after it. A ports text with ","
    // would turn the target into a balance list, so it is left empty: an
    // empty target ports text takes the listen ports.
    if (contains(targetPorts, ",")) {
      return core::Sprintf("%s@%s:%sto%s:", relayType, listenIP, listenPorts, targetIP);
    }
  }
  // Ports that parse to nothing (",") leave the target ports empty; a bare
  // trailing ":" would then make a host name target read as an IP literal.
  if (targetPorts.empty() && !contains(targetIP, ":")) {
    return core::Sprintf("%s@%s:%sto%s", relayType, listenIP, listenPorts, targetIP);
  }
  return core::Sprintf("%s@%s:%sto%s:%s", relayType, listenIP, listenPorts, targetIP, targetPorts);
}

}  // namespace tarnwick::rule
