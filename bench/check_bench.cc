// What checking every expression costs a conversion: the corpus dashboards
// converted (the check included) against the check alone over the same
// outputs' expressions, with the built-in tables and with the underscore
// mapping (which translates many more queries). The check's share is
// Check / (Convert - Check) of the pair with the same mapping.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "dashboards/convert.h"
#include "datadog/dashboard.h"
#include "support/process.h"
#include "translate/catalog.h"
#include "translate/validity.h"

namespace {

using namespace dashlift;

const std::vector<datadog::Dashboard>& corpus() {
  static const std::vector<datadog::Dashboard> all = [] {
    std::vector<datadog::Dashboard> out;
    for (const std::filesystem::path& file : testing::AcceptedCorpusFiles("dashboards")) {
      StatusOr<std::string> bytes = ReadFile(file.string());
      if (!bytes.ok()) continue;
      StatusOr<datadog::Dashboard> d = datadog::ParseDashboard(*bytes);
      if (d.ok()) out.push_back(std::move(*d));
    }
    return out;
  }();
  return all;
}

const translate::Catalog& catalog(int64_t mode) {
  static const translate::Catalog underscore = [] {
    translate::Catalog c = translate::BuiltinCatalog();
    StatusOr<std::string> text = ReadFile(testing::SourceDir() + "/scripts/underscore-mapping.yaml");
    if (text.ok()) (void)translate::MergeMapping(*text, "underscore-mapping.yaml", &c);
    return c;
  }();
  return mode == 0 ? translate::BuiltinCatalog() : underscore;
}

struct Query {
  std::string expr;
  translate::QueryLanguage lang;
};

std::vector<Query> writtenQueries(int64_t mode) {
  std::vector<Query> out;
  for (const datadog::Dashboard& d : corpus()) {
    const dashboards::Result r = dashboards::Convert(d, catalog(mode));
    for (const grafana::Panel& p : r.Dashboard.Panels) {
      for (const grafana::Target& t : p.Targets) {
        if (t.Todo) continue;
        out.push_back({t.Expr, translate::LanguageOf(t.Backend)});
      }
    }
  }
  return out;
}

void BM_ConvertCorpus(benchmark::State& state) {
  const translate::Catalog& c = catalog(state.range(0));
  for (auto _ : state) {
    for (const datadog::Dashboard& d : corpus()) benchmark::DoNotOptimize(dashboards::Convert(d, c));
  }
  state.counters["dashboards"] = static_cast<double>(corpus().size());
}
BENCHMARK(BM_ConvertCorpus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CheckCorpusExpressions(benchmark::State& state) {
  const std::vector<Query> queries = writtenQueries(state.range(0));
  for (auto _ : state) {
    for (const Query& q : queries) benchmark::DoNotOptimize(translate::QueryProblem(q.expr, q.lang));
  }
  state.counters["expressions"] = static_cast<double>(queries.size());
}
BENCHMARK(BM_CheckCorpusExpressions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
