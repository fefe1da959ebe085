// Input series made to tell a translation apart from the query it came
// from: per metric of a query tree, series that match its filter and
// series that must not (a different value, a negated value, a series
// lacking the tag), several groups per "by" tag, and values distinct per
// series and per time, so that a dropped filter, a lost group or a wrong
// aggregation changes the result. Pure and deterministic.
#ifndef DASHLIFT_DDQUERY_SYNTH_H_
#define DASHLIFT_DDQUERY_SYNTH_H_

#include <cstdint>
#include <map>
#include <string>

#include "ddquery/eval.h"
#include "ddquery/tree.h"

namespace dashlift::ddquery {

struct SynthOptions {
  int64_t from = 0;
  int64_t to = 600;
  int64_t step = 60;  // one point per step in [from, to)
  // Template variables are left at "*" (all), so no value is made for them.
  std::map<std::string, MetricType, std::less<>> types;  // metrics that are counts
};

Inputs Synthesize(const Node& tree, const SynthOptions& o = {});

}  // namespace dashlift::ddquery

#endif  // DASHLIFT_DDQUERY_SYNTH_H_
