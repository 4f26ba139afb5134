// The configuration record, as one value mirrored in the configuration file.
// Plain value types: the store (config/store.h) owns the live copy under the
// configuration lock; everything handed out is a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/relay_rule_options.h"
#include "config/ddns_task.h"
#include "core/jsonrec_fields.h"

namespace tarnwick::config {

inline constexpr int32_t kDefaultAdminWebListenPort = 16601;
inline constexpr int32_t kDefaultActivelifeDuration = 36;  // hours

struct BaseConfigure {
  int32_t AdminWebListenPort = 0;
  int64_t ProxyCountLimit = 0;
  std::string AdminAccount;
  std::string AdminPassword;  // a hash (config/password.h), or "" for none
  bool AllowInternetaccess = false;
  int64_t GlobalMaxConnections = 0;
  // Origins besides the admin pages' own whose pages may read the admin
  // API's replies ("https://example.net:8443"). Written to the file only
  // when it holds one, so files without it read and write as they were.
  std::optional<std::vector<std::string>> AdminWebAllowedOrigins;
  // TCP connections may take the kernel fast path (base/sockmap.h) where it
  // works. Unset (and absent from the file): the default,
  // base::kDefaultTCPKernelFastPath.
  std::optional<bool> TCPKernelFastPath;

  bool operator==(const BaseConfigure&) const = default;
};

// One stored relay rule.
struct ConfigureRelayRule {
  std::string Name;
  std::string Configurestr;
  bool Enable = false;
  base::RelayRuleOptions Options;

  bool operator==(const ConfigureRelayRule&) const = default;
};

// Settings of the self-service whitelist path.
struct WhiteListBaseConfigure {
  std::string URL;
  int32_t ActivelifeDuration = 0;  // hours
  std::string BasicAccount;
  std::string BasicPassword;  // a hash (config/password.h), or "" for none

  bool operator==(const WhiteListBaseConfigure&) const = default;
};

// An access-list entry: in effect until EffectiveTime ("2022-07-18 08:30:00",
// local time).
struct WhiteListItem {
  std::string IP;
  std::string EffectiveTime;
  // The administrator's note; the file has the key only when it is set, so
  // a file without notes is what it always was. (The initializer lets
  // entries still be written as {ip, time}.)
  std::string Comment = {};

  bool operator==(const WhiteListItem&) const = default;
};

struct BlackListItem {
  std::string IP;
  std::string EffectiveTime;
  // The administrator's note; the file has the key only when it is set, so
  // a file without notes is what it always was. (The initializer lets
  // entries still be written as {ip, time}.)
  std::string Comment = {};

  bool operator==(const BlackListItem&) const = default;
};

// Lists are optional so that a list that was never filled is written as null
// and one emptied entry by entry as [].
struct WhiteListConfigure {
  WhiteListBaseConfigure BaseConfigure;
  std::optional<std::vector<WhiteListItem>> WhiteList;

  bool operator==(const WhiteListConfigure&) const = default;
};

struct BlackListConfigure {
  std::optional<std::vector<BlackListItem>> BlackList;

  bool operator==(const BlackListConfigure&) const = default;
};

// Settings shared by every DNS task.
struct DDNSConfigure {
  // Named in the User-Agent of every Dnspod request: Dnspod asks API clients
  // for a contact address and may ban those that send none.
  std::string ContactEmail;

  bool operator==(const DDNSConfigure&) const = default;
};

// The read-only credential of the metrics route.
struct MetricsConfigure {
  // Lower-case hex SHA-256 of the scrape token; the token itself is shown
  // once when it is made and kept nowhere.
  std::string ScrapeTokenSHA256;

  bool operator==(const MetricsConfigure&) const = default;
};

struct ProgramConfigure {
  config::BaseConfigure BaseConfigure;
  std::optional<std::vector<ConfigureRelayRule>> RelayRuleList;
  config::WhiteListConfigure WhiteListConfigure;
  config::BlackListConfigure BlackListConfigure;
  // DNS update tasks; their run-time state never reaches the file.
  std::optional<std::vector<DDNSTask>> DDNSTaskList;
  // Null (and absent from the file) until something is set, so files written
  // before it existed read and write unchanged.
  std::optional<config::DDNSConfigure> DDNSConfigure;
  // Null (and absent from the file) while no scrape token is set.
  std::optional<config::MetricsConfigure> MetricsConfigure;

  bool operator==(const ProgramConfigure&) const = default;
};

constexpr auto JsonFields(const BaseConfigure*) {
  namespace jr = core::jsonrec;
  using R = BaseConfigure;
  return std::tuple{
      jr::Field{"AdminWebListenPort", &R::AdminWebListenPort},
      jr::Field{"ProxyCountLimit", &R::ProxyCountLimit},
      jr::Field{"AdminAccount", &R::AdminAccount},
      jr::Field{"AdminPassword", &R::AdminPassword},
      jr::Field{"AllowInternetaccess", &R::AllowInternetaccess},
      jr::Field{"GlobalMaxConnections", &R::GlobalMaxConnections},
      jr::Field{"AdminWebAllowedOrigins", &R::AdminWebAllowedOrigins, jr::kOmitEmpty},
      jr::Field{"TCPKernelFastPath", &R::TCPKernelFastPath, jr::kOmitEmpty},
  };
}

constexpr auto JsonFields(const ConfigureRelayRule*) {
  namespace jr = core::jsonrec;
  using R = ConfigureRelayRule;
  return std::tuple{
      jr::Field{"Name", &R::Name},
      jr::Field{"Configurestr", &R::Configurestr},
      jr::Field{"Enable", &R::Enable},
      jr::Field{"Options", &R::Options},
  };
}

constexpr auto JsonFields(const WhiteListBaseConfigure*) {
  namespace jr = core::jsonrec;
  using R = WhiteListBaseConfigure;
  return std::tuple{
      jr::Field{"URL", &R::URL},
      jr::Field{"ActivelifeDuration", &R::ActivelifeDuration},
      jr::Field{"BasicAccount", &R::BasicAccount},
      jr::Field{"BasicPassword", &R::BasicPassword},
  };
}

constexpr auto JsonFields(const WhiteListItem*) {
  namespace jr = core::jsonrec;
  using R = WhiteListItem;
  return std::tuple{jr::Field{"IP", &R::IP}, jr::Field{"Effectivetime", &R::EffectiveTime},
                    jr::Field{"Comment", &R::Comment, jr::kOmitEmpty}};
}

constexpr auto JsonFields(const BlackListItem*) {
  namespace jr = core::jsonrec;
  using R = BlackListItem;
  return std::tuple{jr::Field{"IP", &R::IP}, jr::Field{"Effectivetime", &R::EffectiveTime},
                    jr::Field{"Comment", &R::Comment, jr::kOmitEmpty}};
}

constexpr auto JsonFields(const WhiteListConfigure*) {
  namespace jr = core::jsonrec;
  using R = WhiteListConfigure;
  return std::tuple{jr::Field{"BaseConfigure", &R::BaseConfigure},
                    jr::Field{"WhiteList", &R::WhiteList}};
}

constexpr auto JsonFields(const BlackListConfigure*) {
  namespace jr = core::jsonrec;
  using R = BlackListConfigure;
  return std::tuple{jr::Field{"BlackList", &R::BlackList}};
}

constexpr auto JsonFields(const ProgramConfigure*) {
  namespace jr = core::jsonrec;
  using R = ProgramConfigure;
  return std::tuple{
      jr::Field{"BaseConfigure", &R::BaseConfigure},
      jr::Field{"RelayRuleList", &R::RelayRuleList},
      jr::Field{"WhiteListConfigure", &R::WhiteListConfigure},
      jr::Field{"BlackListConfigure", &R::BlackListConfigure},
      jr::Field{"DDNSTaskList", &R::DDNSTaskList},
      jr::Field{"DDNSConfigure", &R::DDNSConfigure, jr::kOmitEmpty},
      jr::Field{"MetricsConfigure", &R::MetricsConfigure, jr::kOmitEmpty},
  };
}

constexpr auto JsonFields(const MetricsConfigure*) {
  return std::tuple{core::jsonrec::Field{"ScrapeTokenSHA256", &MetricsConfigure::ScrapeTokenSHA256}};
}

constexpr auto JsonFields(const DDNSConfigure*) {
  return std::tuple{core::jsonrec::Field{"ContactEmail", &DDNSConfigure::ContactEmail}};
}

}  // namespace tarnwick::config
