// The Datadog query tree: any text either fails with a position or gives a
// tree that prints to text parsing back to the same tree, as a query and as
// a monitor query; the evaluator runs on it without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ddquery/eval.h"
#include "ddquery/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dashlift::ddquery;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto t = Parse(text); t.ok()) {
    const auto again = Parse(Print(*t));
    if (!again.ok() || !(*again == *t)) std::abort();
    Inputs in;
    for (const Node* q : Queries(*t)) {
      InputSeries s;
      s.tags = {{"host", "a"}, {"env", "prod"}};
      s.points = {{0, 1}, {60, 2}, {120, -3}};
      in[q->text].series.push_back(s);
    }
    EvalOptions o;
    o.from = 0;
    o.to = 180;
    (void)Evaluate(*t, in, o);
  } else if (t.status().message().rfind("at byte ", 0) != 0) {
    std::abort();
  }
  if (const auto m = ParseMonitor(text); m.ok()) {
    const auto again = ParseMonitor(PrintMonitor(*m));
    if (!again.ok() || !(*again == *m)) std::abort();
    (void)EvaluateMonitor(*m, Inputs{}, 600, EvalOptions{});
  }
  return 0;
}
