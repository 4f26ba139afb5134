// The Prometheus text exposition of the daemon's figures: rule and proxy
// counters, the relay's dial results, refusals and UDP drops, connections,
// the standard process families (and the older percent gauges beside
// them), the build, host CPU and memory, and each DNS task domain's last
// update status.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace tarnwick::web {

// A label value with backslash, double quote and line feed escaped.
std::string PrometheusLabel(std::string_view value);

// The whole exposition text, one family after another.
std::string MetricsText();

Reply metrics(const Request& req);  // GET "/api/metrics"

}  // namespace tarnwick::web
