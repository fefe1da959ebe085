// Cost of buildQuery on real metric queries: every classic q and named
// metrics query of the corpus dashboards, translated once per iteration.
// Falls back to a few fixed queries when the corpus is absent.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "datadog/dashboard.h"
#include "support/process.h"
#include "translate/query.h"

namespace {

using namespace dashlift;

void collect(const std::vector<datadog::Widget>& widgets, std::vector<std::string>* out) {
  for (const datadog::Widget& w : widgets) {
    for (const datadog::Request& r : w.Definition.Requests) {
      if (!r.Q.empty()) out->push_back(r.Q);
      for (const datadog::Query& q : r.Queries) {
        if (!q.Query.empty() && (q.DataSource.empty() || q.DataSource == "metrics")) {
          out->push_back(q.Query);
        }
      }
    }
    collect(w.Definition.Widgets, out);
  }
}

const std::vector<std::string>& corpusQueries() {
  static const std::vector<std::string> queries = [] {
    std::vector<std::string> out;
    const std::filesystem::path dir = std::filesystem::path(testing::CorpusDir()) / "dashboards";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      StatusOr<std::string> bytes = ReadFile(e.path().string());
      if (!bytes.ok()) continue;
      StatusOr<datadog::Dashboard> d = datadog::ParseDashboard(*bytes);
      if (d.ok()) collect(d->Widgets, &out);
    }
    if (out.empty()) {
      out = {
          "avg:kubernetes.cpu.usage.total{cluster:prod,!pod_name:web} by {host}.rollup(avg, 60)",
          "avg:system.cpu.idle{$host} by {host}",
          "sum:kubernetes.memory.usage{*} / sum:kubernetes.memory.requests{*} * 100",
          "top(avg:kubernetes.memory.usage{*} by {pod_name}, 10, 'mean', 'desc')",
          "avg:custom.metric{*}",
      };
    }
    return out;
  }();
  return queries;
}

void BM_BuildQueryCorpus(benchmark::State& state) {
  const std::vector<std::string>& queries = corpusQueries();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      std::string r = translate::buildQuery(translate::BuiltinCatalog(), q).Text();
      bytes += r.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries.size()));
  state.counters["queries"] = static_cast<double>(queries.size());
}
BENCHMARK(BM_BuildQueryCorpus);

}  // namespace

BENCHMARK_MAIN();
