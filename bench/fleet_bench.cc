// Where the time of converting a fleet goes: each phase of convert (parse
// into records, convert, write the document) over every corpus dashboard,
// and the same phases on a generated dashboard of 10,000 and 50,000
// widgets (time per widget should stay flat). bench/fleet.sh runs the
// end-to-end ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "dashboards/convert.h"
#include "translate/catalog.h"
#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/process.h"

namespace {

using namespace dashlift;

const std::vector<std::string>& corpusDocs() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> paths;
    const std::filesystem::path dir = std::filesystem::path(testing::CorpusDir()) / "dashboards";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".json") paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const std::string& p : paths) {
      StatusOr<std::string> bytes = ReadFile(p);
      if (bytes.ok() && datadog::ParseDashboard(*bytes).ok()) out.push_back(*bytes);
    }
    return out;
  }();
  return docs;
}

// n widgets cycled from a few typical ones (a timeseries, a note, a
// query value with conditional formats, a toplist).
std::string generated(int n) {
  static const char* kWidgets[] = {
      R"w({"definition":{"type":"timeseries","title":"CPU by host","requests":[{"q":"avg:system.cpu.user{env:prod} by {host}","display_type":"line"}]}})w",
      R"w({"definition":{"type":"note","content":"Runbook: check the **load balancer** first."}})w",
      R"w({"definition":{"type":"query_value","title":"Errors","precision":2,"requests":[{"q":"sum:trace.http.request.errors{service:web}.as_count()","aggregator":"sum","conditional_formats":[{"comparator":">","value":10,"palette":"white_on_red"}]}]}})w",
      R"w({"definition":{"type":"toplist","title":"Top pods","requests":[{"q":"top(avg:kubernetes.cpu.usage.total{*} by {pod_name}, 10, 'mean', 'desc')"}]}})w",
  };
  std::string s = R"({"title":"Generated","layout_type":"ordered","widgets":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += kWidgets[i % 4];
  }
  s += "]}";
  return s;
}

void BM_CorpusParse(benchmark::State& state) {
  const auto& docs = corpusDocs();
  if (docs.empty()) state.SkipWithError("corpus absent");
  for (auto _ : state) {
    for (const std::string& d : docs) benchmark::DoNotOptimize(datadog::ParseDashboard(d));
  }
}
BENCHMARK(BM_CorpusParse)->Unit(benchmark::kMillisecond);

void BM_CorpusConvert(benchmark::State& state) {
  const auto& docs = corpusDocs();
  if (docs.empty()) state.SkipWithError("corpus absent");
  std::vector<datadog::Dashboard> parsed;
  for (const std::string& d : docs) parsed.push_back(*datadog::ParseDashboard(d));
  for (auto _ : state) {
    for (const auto& d : parsed) benchmark::DoNotOptimize(dashboards::Convert(d, translate::BuiltinCatalog()));
  }
}
BENCHMARK(BM_CorpusConvert)->Unit(benchmark::kMillisecond);

void BM_CorpusWrite(benchmark::State& state) {
  const auto& docs = corpusDocs();
  if (docs.empty()) state.SkipWithError("corpus absent");
  std::vector<grafana::Dashboard> out;
  for (const std::string& d : docs) {
    out.push_back(dashboards::Convert(*datadog::ParseDashboard(d), translate::BuiltinCatalog()).Dashboard);
  }
  for (auto _ : state) {
    for (const auto& g : out) benchmark::DoNotOptimize(grafana::WriteDashboard(g));
  }
}
BENCHMARK(BM_CorpusWrite)->Unit(benchmark::kMillisecond);

// The whole of one conversion, parse to text, by number of widgets.
void BM_GeneratedWidgets(benchmark::State& state) {
  const std::string doc = generated(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(doc);
    dashboards::Result r = dashboards::Convert(*dd, translate::BuiltinCatalog());
    benchmark::DoNotOptimize(grafana::WriteDashboard(r.Dashboard));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeneratedWidgets)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
