// A small lexical scan of PromQL text that finds its vector selectors (a
// metric name and/or a {...} matcher list, with an optional [range]) without
// a full parser. Strings, numbers, durations, keywords, function and
// aggregator names and the label lists of by/without/on/ignoring/group_left/
// group_right are skipped. Pure; never fails: on text that is not PromQL it
// returns whatever selectors it could recognise.
#ifndef DASHLIFT_TRANSLATE_PROMQL_SCAN_H_
#define DASHLIFT_TRANSLATE_PROMQL_SCAN_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace dashlift::translate {

struct VectorSelector {
  size_t begin = 0;  // first byte of the name, or of "{" when there is no name
  size_t end = 0;    // one past the selector, its range included
  bool hasOffset = false;  // an "offset" modifier follows already
};

// The vector selectors of expr, in text order.
std::vector<VectorSelector> FindVectorSelectors(std::string_view expr);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_PROMQL_SCAN_H_
