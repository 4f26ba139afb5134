#include "main/config_check.h"

#include <boost/json/parser.hpp>

#include <cstdio>
#include <map>

#include "base/proxy_header_reader.h"
#include "config/ddns_task.h"
#include "config/list_address.h"
#include "config/safe_list.h"
#include "config/store.h"
#include "core/format.h"
#include "fileutils/fileutils.h"
#include "rule/quota.h"
#include "rule/rule_grammar.h"

namespace tarnwick::main {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// 1-based line and column of byte `offset`; the column counts characters,
// as editors show them, not bytes.
std::string lineColumn(std::string_view text, size_t offset) {
  int64_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') {
      ++line;
      column = 1;
    } else if ((ch & 0xC0) != 0x80) {  // not a UTF-8 continuation byte
      ++column;
    }
  }
  return core::Sprintf("%d:%d", line, column);
}

// A syntax error with its place in the file, or "" for well-formed JSON.
// The record reader reports type errors by member path; only syntax errors
// need a line and column.
std::string syntaxProblem(std::string_view text, const std::string& fileName) {
  boost::json::parse_options opts;
  opts.max_depth = 512;
  opts.allow_invalid_utf8 = true;  // as the store reads it
  boost::json::parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  const size_t n = p.write(text.data(), text.size(), ec);
  if (!ec) return "";
  return core::Sprintf("%s:%s: json: %s", fileName, lineColumn(text, n), ec.message());
}

std::string ruleWhere(size_t i, const std::string& configurestr) {
  return core::Sprintf("RelayRuleList[%d] (%q)", static_cast<int64_t>(i), configurestr);
}

void checkRules(const config::ProgramConfigure& c, std::vector<std::string>& problems,
                std::vector<std::string>& warnings) {
  if (!c.RelayRuleList) return;
  std::map<std::string, size_t> firstByKey;
  int64_t enabledProxies = 0;
  for (size_t i = 0; i < c.RelayRuleList->size(); ++i) {
    const config::ConfigureRelayRule& e = (*c.RelayRuleList)[i];
    const std::string where = ruleWhere(i, e.Configurestr);
    auto parsed = rule::createSubRuleListFromConfigure(e.Configurestr);
    if (!parsed.ok()) {
      problems.push_back(core::Sprintf("%s: %s", where, parsed.error()));
      continue;
    }
    // Start-up refuses such a rule as it refuses a malformed rule string.
    if (auto st = rule::CheckQuotaOptions(e.Options); !st.ok()) {
      problems.push_back(core::Sprintf("%s: %s", where, st.error()));
      continue;
    }
    const std::string key =
        rule::CanonicalRuleString(parsed->RelayType, parsed->ListenIP, parsed->ListenPorts,
                                  parsed->TargetIP, parsed->TargetPorts, parsed->BalanceTargetAddressList);
    // Start-up keeps the first of two rules with one key; the second would
    // vanish from the file at the next change.
    if (auto [it, fresh] = firstByKey.emplace(key, i); !fresh) {
      warnings.push_back(core::Sprintf("%s: the same rule as RelayRuleList[%d], left out", where,
                                       static_cast<int64_t>(it->second)));
    }
    const std::string& mode = e.Options.SafeMode;
    if (!mode.empty() && mode != "whitelist" && mode != "blacklist") {
      // The admission check refuses every client of such a rule.
      warnings.push_back(core::Sprintf("%s: Options.SafeMode %q is neither \"whitelist\" nor \"blacklist\": the rule admits nobody",
                                       where, mode));
    }
    // Start-up skips a rule whose PROXY protocol options no proxy can use.
    if (auto pp = base::CheckProxyProtocolOptions(e.Options); !pp.ok()) {
      problems.push_back(core::Sprintf("%s: %s", where, pp.error()));
    }
    if (e.Enable) {
      for (const auto& sub : parsed->SubRuleList) {
        enabledProxies += sub.ListenPorts ? static_cast<int64_t>(sub.ListenPorts->size()) : 0;
      }
    }
  }
  // Rules beyond the limit would stay stopped without a word at start-up.
  config::BaseConfigure base = c.BaseConfigure;
  config::ApplyBaseFallbacks(base);
  if (enabledProxies > base.ProxyCountLimit) {
    warnings.push_back(core::Sprintf("RelayRuleList: the enabled rules need %d proxies, more than "
                                     "BaseConfigure.ProxyCountLimit (%d) allows: the rest stay stopped",
                                     enabledProxies, base.ProxyCountLimit));
  }
}

void checkBase(const config::ProgramConfigure& c, std::vector<std::string>& problems) {
  // 0 or less means the default port; above 65535 no listener can open.
  const int32_t port = c.BaseConfigure.AdminWebListenPort;
  if (port > 65535) {
    problems.push_back(core::Sprintf("BaseConfigure.AdminWebListenPort: %d is not a port (1-65535)",
                                     static_cast<int64_t>(port)));
  }
}

void checkTasks(const config::ProgramConfigure& c, std::vector<std::string>& problems) {
  if (!c.DDNSTaskList) return;
  for (size_t i = 0; i < c.DDNSTaskList->size(); ++i) {
    config::DDNSTask t = (*c.DDNSTaskList)[i];  // validation fills in default URLs
    if (auto st = config::CheckDDNSTaskAvalid(t); !st.ok()) {
      problems.push_back(core::Sprintf("DDNSTaskList[%d] (%q): %s", static_cast<int64_t>(i),
                                       t.TaskName, st.error()));
    }
  }
}

template <class Items>
void checkList(const char* where, const Items& items, std::vector<std::string>& out) {
  if (!items) return;
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& e = (*items)[i];
    if (auto st = config::CheckListAddress(e.IP); !st.ok()) {
      out.push_back(core::Sprintf("%s[%d] (%q): %s", where, static_cast<int64_t>(i), e.IP, st.error()));
    } else if (auto c = config::CheckListComment(e.Comment); !c.ok()) {
      out.push_back(core::Sprintf("%s[%d] (%q): %s", where, static_cast<int64_t>(i), e.IP, c.error()));
    }
  }
}

void checkLists(const config::ProgramConfigure& c, std::vector<std::string>& out) {
  checkList("WhiteListConfigure.WhiteList", c.WhiteListConfigure.WhiteList, out);
  checkList("BlackListConfigure.BlackList", c.BlackListConfigure.BlackList, out);
}

}  // namespace

CheckedConfigure CheckConfigureText(std::string_view text, const std::string& fileName) {
  CheckedConfigure out;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (std::string p = syntaxProblem(text, fileName); !p.empty()) {
    out.problems.push_back(std::move(p));
    return out;
  }
  auto conf = config::ParseProgramConfigure(text);
  if (!conf.ok()) {
    out.problems.push_back(core::Sprintf("%s: %s", fileName, conf.error()));
    return out;
  }
  out.conf = std::move(*conf);
  checkBase(out.conf, out.problems);
  checkRules(out.conf, out.problems, out.warnings);
  checkTasks(out.conf, out.problems);
  checkLists(out.conf, out.listEntries);
  out.warnings.insert(out.warnings.end(), out.listEntries.begin(), out.listEntries.end());
  return out;
}

CheckedConfigure CheckConfigureFile(const std::string& path, const std::string& fileName) {
  auto text = fileutils::ReadTextFromFile(path);
  if (!text.ok()) {
    CheckedConfigure out;
    out.problems.push_back(core::Sprintf("%s: cannot read the file: %s", fileName, text.error()));
    return out;
  }
  return CheckConfigureText(*text, fileName);
}

int RunConfigureTest(const Options& options) {
  if (options.c.empty()) {
    std::fputs("-t needs the configure file: -t -c FILE\n", stderr);
    return 1;
  }
  CheckedConfigure checked;
  if (auto resolved = config::ResolveConfigurePath(options.c); !resolved.ok()) {
    checked.problems.push_back(core::Sprintf("%s: %s", options.c, resolved.error()));
  } else {
    checked = CheckConfigureFile(*resolved, options.c);
  }
  for (const auto& w : checked.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  if (checked.ok()) {
    std::printf("configuration file %s test is successful\n", options.c.c_str());
    return 0;
  }
  for (const auto& p : checked.problems) std::fprintf(stderr, "%s\n", p.c_str());
  std::fprintf(stderr, "configuration file %s test failed\n", options.c.c_str());
  return 1;
}

}  // namespace tarnwick::main
