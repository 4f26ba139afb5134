// The webhook of a DNS update task: after a pass that tried something, one
// request tells another system the address and the overall result. Runs on
// the update loop's thread on its own copies; blocks it for at most the
// outbound client's 30-second limit. Outcomes are logged, never returned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/ddns_task.h"
#include "core/result.h"
#include "util/http_client.h"

namespace tarnwick::config {

// "失败" when a domain failed (the first one decides), else "成功" when one
// was updated, else "未改变" (also for no domains).
std::string WebhookResult(const Domains& domains);

// Fills "#{ipAddr}", "#{ipResult}" and "#{ipDomains}" (full names joined by
// ",") into a template, unescaped.
std::string WebhookReplacePara(const Domains& domains, std::string_view tmpl, std::string_view result);

// The URL the webhook request goes to, from the filled URL text: scheme, host
// and port, the path as written (still escaped), "?" and the query parsed and
// written again in query encoding; user information and fragment dropped.
// Empty when the text is not a URL.
std::string WebhookRequestURL(std::string_view filledURL);

// One pass's results of every family of a task, as the webhook reports
// them: the addresses found, joined by "," in family order (IPv4 first);
// each domain once, in entry order, with the worst of its families'
// statuses ("失败" over "成功" over "未改变" over none) and that family's
// message. A single family's results come back as they are.
Domains MergeFamilyResults(const std::vector<Domains>& families);

// The webhook request of the task for a pass's results and their overall
// result: POST with the filled body (JSON or form content type) or GET
// without one, to WebhookRequestURL of the filled URL. "Webhook配置中的URL不正确"
// when that is no URL.
core::Result<util::HttpRequest> WebhookRequest(const DDNSTask& task, const Domains& domains,
                                               std::string_view result);

// Calls the task's webhook for the pass's results, unless it has none or
// the result is "未改变".
void ExecWebhook(const DDNSTask& task, const Domains& domains);

// The admin's test of a task's webhook: sends it once for the task's last
// results (merged over its families; none before its first pass) whatever
// their result, on the caller's thread, and gives back the reply whatever
// its status. "Webhook URL为空" (EINVAL) for a task without one.
core::Result<util::HttpResponse> TestWebhook(const DDNSTaskInfo& task);

}  // namespace tarnwick::config
