#include "rule/quota.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/format.h"
#include "core/jsonrec.h"
#include "core/local_time.h"
#include "core/log.h"
#include "fileutils/fileutils.h"
#include "rule/rule_list.h"

namespace tarnwick::rule {
namespace {

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Unix seconds of 00:00 local time on a local day number.
int64_t localMidnight(int64_t day) { return day * kDay - core::kZoneOffsetSeconds; }

// The state file: one entry per quota rule.
struct stateEntry {
  std::string Rule;
  int64_t PeriodStart = 0;
  int64_t In = 0;
  int64_t Out = 0;
};
constexpr auto JsonFields(const stateEntry*) {
  using R = stateEntry;
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Rule", &R::Rule}, jr::Field{"PeriodStart", &R::PeriodStart},
                    jr::Field{"In", &R::In}, jr::Field{"Out", &R::Out}};
}
struct stateFile {
  std::vector<stateEntry> Rules;
};
constexpr auto JsonFields(const stateFile*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Rules", &stateFile::Rules}};
}

// One quota rule as a Tick reads it while visiting the list.
struct ruleLook {
  std::string key;
  RelayRuleOptions options;
  std::shared_ptr<ProxyList> proxies;
};

std::string quotaBytesText(int64_t n) { return core::Sprintf("%d", n); }

}  // namespace

core::Status CheckQuotaOptions(const RelayRuleOptions& o) {
  if (o.QuotaBytes < 0) return core::Error(core::Sprintf("流量配额QuotaBytes[%d]不能为负数", o.QuotaBytes));
  const std::string& d = o.QuotaDirection;
  if (!d.empty() && d != "in" && d != "out" && d != "both") {
    return core::Error(core::Sprintf("流量配额方向QuotaDirection[%s]有误,应为in、out或both", d));
  }
  const std::string& p = o.QuotaPeriod;
  if (!p.empty() && p != "day" && p != "week" && p != "month" && p != "total") {
    return core::Error(core::Sprintf("流量配额周期QuotaPeriod[%s]有误,应为day、week、month或total", p));
  }
  if (o.QuotaResetDay < 0 || o.QuotaResetDay > 28) {
    return core::Error(core::Sprintf("流量配额重置日QuotaResetDay[%d]应在1到28之间", o.QuotaResetDay));
  }
  return core::Ok();
}

QuotaWindow QuotaPeriodAt(const RelayRuleOptions& o, int64_t unixSeconds) {
  const int64_t day = floorDiv(unixSeconds + core::kZoneOffsetSeconds, kDay);
  const std::string& p = o.QuotaPeriod;
  if (p == "total") return {};
  if (p == "day") return {localMidnight(day), localMidnight(day + 1)};
  if (p == "week") {
    const int64_t monday = day - (((day + 3) % 7) + 7) % 7;  // 1970-01-01 was a Thursday
    return {localMidnight(monday), localMidnight(monday + 7)};
  }
  // Month, from its reset day (28 at most, so every month has it).
  const unsigned reset = o.QuotaResetDay >= 1 ? static_cast<unsigned>(o.QuotaResetDay) : 1;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(day, y, m, d);
  if (d < reset) {
    if (m == 1) {
      m = 12;
      --y;
    } else {
      --m;
    }
  }
  int64_t ny = y;
  unsigned nm = m + 1;
  if (nm == 13) {
    nm = 1;
    ++ny;
  }
  return {localMidnight(daysFromCivil(y, m, reset)), localMidnight(daysFromCivil(ny, nm, reset))};
}

int64_t QuotaUsedOf(const RelayRuleOptions& o, int64_t in, int64_t out) {
  if (o.QuotaDirection == "in") return in;
  if (o.QuotaDirection == "out") return out;
  return in + out;
}

void QuotaBook::Tick(RuleList& list, int64_t now) {
  std::vector<ruleLook> looks;
  list.Visit([&](const RelayRule& r) {
    if (HasQuota(r.Options)) looks.push_back({r.MainConfigure, r.Options, r.proxyList});
  });

  std::set<std::string> cut;
  {
    core::MutexLock lock(mutex_);
    std::set<std::string> seen;
    for (const ruleLook& look : looks) {
      if (!seen.insert(look.key).second) continue;  // of two rules with one key, the first counts
      const QuotaWindow w = QuotaPeriodAt(look.options, now);
      auto [it, fresh] = entries_.try_emplace(look.key);
      Entry& e = it->second;
      if (fresh) {
        e.periodStart = w.start;
        if (auto s = loaded_.find(look.key); s != loaded_.end() && s->second.periodStart == w.start) {
          e.in = s->second.in;
          e.out = s->second.out;
        }
      }
      if (e.periodStart != w.start) {  // a new period, or new period settings
        e.periodStart = w.start;
        e.in = e.out = 0;
      }
      const ProxyList empty;
      const ProxyList& proxies = look.proxies ? *look.proxies : empty;
      if (e.proxies.lock() != look.proxies || e.lastIn.size() != proxies.size()) {
        // New proxies count from zero.
        e.proxies = look.proxies;
        e.lastIn.assign(proxies.size(), 0);
        e.lastOut.assign(proxies.size(), 0);
      }
      for (size_t i = 0; i < proxies.size(); ++i) {
        const int64_t in = proxies[i]->GetTrafficIn();
        const int64_t out = proxies[i]->GetTrafficOut();
        e.in += in >= e.lastIn[i] ? in - e.lastIn[i] : in;
        e.out += out >= e.lastOut[i] ? out - e.lastOut[i] : out;
        e.lastIn[i] = in;
        e.lastOut[i] = out;
      }

      const int64_t used = QuotaUsedOf(look.options, e.in, e.out);
      const bool reached = used >= look.options.QuotaBytes;
      if (reached && !e.reached) {
        if (w.end == 0) {
          core::Logf("[%s] 流量配额已用完(已用%s字节,配额%s字节),不再接受新连接", look.key,
                     quotaBytesText(used), quotaBytesText(look.options.QuotaBytes));
        } else {
          core::Logf("[%s] 流量配额已用完(已用%s字节,配额%s字节),%s前不再接受新连接", look.key,
                     quotaBytesText(used), quotaBytesText(look.options.QuotaBytes),
                     core::LocalTimeText(w.end));
        }
        if (look.options.QuotaCutConnections) cut.insert(look.key);
      } else if (!reached && e.reached) {
        core::Logf("[%s] 流量配额已重新开放,接受新连接", look.key);
      }
      e.reached = reached;
      for (const auto& p : proxies) p->SetQuotaClosed(reached);
    }
    loaded_.clear();
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = seen.count(it->first) ? std::next(it) : entries_.erase(it);
    }
  }

  if (cut.empty()) return;
  // Stopping closes the connections; the listener opens again at once and
  // refuses new clients while the flag is closed. Done under the list's
  // lock so that no switch of the rule comes in between.
  list.Visit([&](const RelayRule& r) {
    if (!cut.count(r.MainConfigure) || !r.IsEnable || !r.Started() || !r.proxyList) return;
    for (const auto& p : *r.proxyList) {
      p->StopProxy();
      p->StartProxy();
    }
    core::Logf("[%s] 流量配额已用完,已断开现有连接", r.MainConfigure);
  });
}

void QuotaBook::Load(const std::string& path, bool quotaRules) {
  fileutils::RemoveStaleTemporaryFiles(path);
  auto text = fileutils::ReadTextFromFile(path);
  if (!text.ok()) {
    if (text.error().Code() != ENOENT) {
      core::LogErrorf("读取流量配额状态文件%s出错,配额从零开始计数:%s", path, text.error());
    } else if (quotaRules) {
      core::Logf("流量配额状态文件%s不存在,配额从零开始计数", path);
    }
    return;
  }
  stateFile f;
  if (auto st = core::jsonrec::Read(*text, f); !st.ok()) {
    core::LogErrorf("流量配额状态文件%s已损坏,配额从零开始计数:%s", path, st.error());
    return;
  }
  core::MutexLock lock(mutex_);
  loaded_.clear();
  for (const stateEntry& s : f.Rules) {
    if (s.In < 0 || s.Out < 0) continue;
    loaded_[s.Rule] = Saved{s.PeriodStart, s.In, s.Out};
  }
}

core::Status QuotaBook::Save(const std::string& path) {
  core::MutexLock saving(saveMutex_);
  stateFile f;
  {
    core::MutexLock lock(mutex_);
    for (const auto& [key, e] : entries_) f.Rules.push_back({key, e.periodStart, e.in, e.out});
  }
  std::string text = core::jsonrec::Write(f, core::jsonrec::Layout::kFile);
  text += '\n';
  return fileutils::ReplaceFileAtomically(path, text, 0600);
}

std::optional<QuotaView> QuotaBook::View(const RelayRule& r, int64_t now) const {
  if (!HasQuota(r.Options)) return std::nullopt;
  QuotaView v;
  v.Limit = r.Options.QuotaBytes;
  const QuotaWindow w = QuotaPeriodAt(r.Options, now);
  if (w.end != 0) {
    v.PeriodStart = core::LocalTimeText(w.start);
    v.ResetAt = core::LocalTimeText(w.end);
  }
  {
    core::MutexLock lock(mutex_);
    if (auto it = entries_.find(r.MainConfigure); it != entries_.end() && it->second.periodStart == w.start) {
      v.Used = QuotaUsedOf(r.Options, it->second.in, it->second.out);
      v.Reached = it->second.reached;
    }
  }
  if (r.proxyList) {
    for (const auto& p : *r.proxyList) v.Refused += p->GetQuotaRefused();
  }
  return v;
}

QuotaBook& DefaultQuotaBook() {
  static QuotaBook book;
  return book;
}

std::string QuotaStatePath(const std::string& configurePath) { return configurePath + ".state"; }

namespace {

std::once_flag keeperStarted;
std::atomic<bool> keeperRunning{false};
std::string keeperPath;  // written once before the thread starts

}  // namespace

void StartQuotaKeeper(const std::string& configurePath) {
  std::call_once(keeperStarted, [&] {
    bool quotaRules = false;
    VisitRelayRules([&](const RelayRule& r) { quotaRules = quotaRules || HasQuota(r.Options); });
    QuotaBook& book = DefaultQuotaBook();
    if (!configurePath.empty()) {
      keeperPath = QuotaStatePath(configurePath);
      book.Load(keeperPath, quotaRules);
    } else if (quotaRules) {
      core::Logf("未指定配置文件路径,流量配额计数只在本次运行中有效");
    }
    book.Tick(DefaultRuleList(), core::NowSeconds());
    keeperRunning.store(true);
    std::thread([] {
      QuotaBook& book = DefaultQuotaBook();
      auto next = std::chrono::steady_clock::now();
      for (int n = 1;; ++n) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        book.Tick(DefaultRuleList(), core::NowSeconds());
        if (n % 60 == 0 && !keeperPath.empty()) {
          if (auto st = book.Save(keeperPath); !st.ok()) {
            core::LogErrorf("保存流量配额状态文件%s出错:%s", keeperPath, st.error());
          }
        }
      }
    }).detach();
  });
}

void SaveQuotaStateNow() {
  if (!keeperRunning.load() || keeperPath.empty()) return;
  QuotaBook& book = DefaultQuotaBook();
  book.Tick(DefaultRuleList(), core::NowSeconds());
  if (auto st = book.Save(keeperPath); !st.ok()) {
    core::LogErrorf("保存流量配额状态文件%s出错:%s", keeperPath, st.error());
  }
}

std::map<std::string, int64_t> QuotaRefusedByRule() {
  std::map<std::string, int64_t> out;
  VisitRelayRules([&](const RelayRule& r) {
    if (!r.proxyList) return;
    int64_t n = 0;
    for (const auto& p : *r.proxyList) n += p->GetQuotaRefused();
    if (n > 0) out[r.MainConfigure] += n;
  });
  return out;
}

}  // namespace tarnwick::rule
