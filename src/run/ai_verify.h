// AI answers checked by verify before they stay: an answer whose PromQL
// promtool shows to differ from Datadog's value for the query, over the same
// synthetic series, goes back to its TODO with a warning; one that cannot be
// checked (an unmapped metric, a construct the evaluator leaves out, no
// promtool on PATH) stays.
#ifndef DASHLIFT_RUN_AI_VERIFY_H_
#define DASHLIFT_RUN_AI_VERIFY_H_

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dashboards/convert.h"
#include "translate/catalog.h"
#include "verify/expr_tests.h"
#include "verify/targets.h"

namespace dashlift::run {

// A TODO target before repair: where it is and what it was.
struct todoTarget {
  size_t panel = 0, target = 0;
  std::string expr;
  std::optional<translate::Todo> todo;
};

std::vector<todoTarget> todoTargets(const dashboards::Result& result);

// The failing checks of targets (by index), empty when none can be checked
// or promtool is absent.
std::map<size_t, verify::Failure> differingAnswers(const std::vector<verify::Target>& targets,
                                                   const translate::Catalog& catalog);

// The line "  ai [<provider>]: answer for <where> dropped: differs from
// Datadog (Datadog value: <v>, PromQL value: <v>)\n".
std::string droppedLine(const std::string& provider, const std::string& where,
                        const verify::Failure& f);

// Puts back the TODO of every repaired target of before whose answer
// differs, moving it from Converted to TODOs, with a warning line each.
void dropDifferingAnswers(const std::vector<verify::PanelQuery>& queries,
                          const std::vector<todoTarget>& before, const translate::Catalog& catalog,
                          const std::string& provider, std::FILE* warnings,
                          dashboards::Result* result);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_AI_VERIFY_H_
