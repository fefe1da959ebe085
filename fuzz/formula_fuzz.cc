// Formulas come from the dashboard as free text: whatever they hold, the
// translation must return PromQL or a TODO, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translate/formula.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dashlift::translate;
  std::string_view formula(reinterpret_cast<const char*>(data), size);
  QueryMap queries;
  queries.set("query1", Translation::Of("sum(rate(http_requests_total[5m])) by (pod)"));
  queries.set("query2", Translation::Of("avg(node_load1)"));
  queries.set("q3", Translation::Untranslated(Reason::kNoMapping, "custom.metric"));
  (void)applyFormula(formula, queries);
  (void)promqlTopToTopK(formula);
  return 0;
}
