// Repair of TODO expressions by a language model: every repairable TODO is
// sent to the provider, at most six calls at a time, and each usable answer
// takes the TODO's place once all calls have finished.
#ifndef DASHLIFT_REPAIR_ENHANCE_H_
#define DASHLIFT_REPAIR_ENHANCE_H_

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider.h"
#include "dashboards/convert.h"
#include "translate/log_search.h"
#include "translate/validity.h"

namespace dashlift::repair {

// Provider calls in flight at once, at most.
inline constexpr int kMaxAICallsInFlight = 6;

// The alert-side unit of repair.
struct AlertQuery {
  std::string Name;  // the rule's name; sent as the panel title
  std::string Expr;  // replaced in place when repaired
  // An answer that does not parse in this language is dropped with a warning.
  translate::QueryLanguage Language = translate::QueryLanguage::kPromQL;
  std::optional<translate::Todo> Todo;  // only a TODO with an expression is sent
};

// Where a repair run reports. A failed call writes the line
// "  ai [<provider>]: <error>\n" to warnings, in one piece. While the run
// lasts, a progress line ("ai: 7/13 done") is kept on progress when that is
// a terminal, and erased at the end; otherwise nothing is written there.
struct EnhanceStreams {
  std::FILE* warnings = stdout;
  std::FILE* progress = stderr;
};

// Sends every TODO target (one with a Todo) of the top-level panels except
// formula TODOs; a non-empty answer that does not look like a TODO and parses
// in the target's query language (one that does not is dropped with a
// warning "answer for "<title>" dropped: invalid PromQL: ...") replaces
// the target's Expr, clears its Todo, un-hides it and moves it from TODOs to
// Converted. TotalTargets never changes. Never fails: a failed call
// costs only its own target. No TODO target: no call, no output.
// A Loki target is asked for in LogQL, over logs' stream labels when given,
// and keeps its data source.
dashboards::Result EnhanceWithAI(const ai::Context& ctx, dashboards::Result result,
                                 const ai::Provider& provider, const EnhanceStreams& io = {},
                                 const translate::LogsConfig* logs = nullptr);

// The same for alert queries with a Todo and an expression (sent with the
// panel type "alert rule" and the rule name as title). Repairs rules in place
// (a repaired one loses its Todo) and returns how many expressions were
// replaced.
int EnhanceAlertsWithAI(const ai::Context& ctx, std::vector<AlertQuery>& rules,
                        const ai::Provider& provider, const EnhanceStreams& io = {},
                        const translate::LogsConfig* logs = nullptr);

}  // namespace dashlift::repair

#endif  // DASHLIFT_REPAIR_ENHANCE_H_
