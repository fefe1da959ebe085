// Formulas come from the dashboard as free text: whatever they hold, the
// translation must return PromQL or a TODO, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "converter/formula.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view formula(reinterpret_cast<const char*>(data), size);
  dashlift::converter::QueryMap queries;
  queries.set("query1", "sum(rate(http_requests_total[5m])) by (pod)");
  queries.set("query2", "avg(node_load1)");
  queries.set("q3", "# TODO: no mapping for 'custom.metric'");
  (void)dashlift::converter::applyFormula(formula, queries);
  (void)dashlift::converter::promqlTopToTopK(formula);
  return 0;
}
