// Assembly of one Grafana dashboard from one Datadog dashboard: every widget
// becomes panels, every panel's targets are de-duplicated and renumbered,
// and the translated and untranslatable ("TODO") targets are counted.
#ifndef DASHLIFT_DASHBOARDS_CONVERT_H_
#define DASHLIFT_DASHBOARDS_CONVERT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "translate/catalog.h"

namespace dashlift::dashboards {

// Invariant after Convert: TotalTargets == Converted + TODOs, counted over
// the final targets of all panels.
struct Result {
  grafana::Dashboard Dashboard;
  int64_t TotalTargets = 0;
  int64_t Converted = 0;
  int64_t TODOs = 0;
};

// The panel counter: returns the next panel ID (1, 2, 3, ...) on each call.
using NextIDFunc = std::function<int64_t()>;

// Never fails; untranslatable content shows up as TODO targets. Metrics,
// tags and values are translated through catalog; with its logs section, log
// queries become LogQL targets on Loki (else they stay TODOs).
Result Convert(const datadog::Dashboard& dd, const translate::Catalog& catalog);
// The same, giving up the records as they are converted (less memory).
Result Convert(datadog::Dashboard&& dd, const translate::Catalog& catalog);

// Lower case, runs of anything but a-z and 0-9 collapsed to one "-", no
// leading or trailing "-", at most 40 characters (pure ASCII).
std::string slugify(std::string_view s);

// "A" for 0, "B" for 1, ...; past 25 the characters after "Z" ("[" for 26).
std::string refID(int i);

// Keeps the first target of each distinct Expr, letters the kept ones A, B,
// C, ... and hides the TODO ones (those with a Todo).
std::vector<grafana::Target> normalizeTargets(std::vector<grafana::Target> targets);

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_CONVERT_H_
