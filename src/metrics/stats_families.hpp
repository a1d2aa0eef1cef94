#pragma once

#include <vector>

#include <prometheus/metric_family.h>

#include "metrics/stats.hpp"

namespace metrics {

// The families of what the backend and the layers under it counted: password checks, the
// connection pools ("requests", "background"), the outbox's jobs by lane ("write-back",
// "mail") and the mail sent. The due jobs are left out when they could not be counted.
std::vector<prometheus::MetricFamily> StatsFamilies(const Stats& s);

}  // namespace metrics
