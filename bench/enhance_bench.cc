// Wall time of a repair run: with six calls in flight, thirteen one-second
// calls should take about three seconds; the driver's own cost per job
// should vanish next to any real round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "repair/enhance.h"

namespace {

using namespace dashlift;

class SleepyProvider : public ai::Provider {
 public:
  explicit SleepyProvider(std::chrono::milliseconds latency) : latency_(latency) {}
  StatusOr<std::string> FixQuery(const ai::Context&, const ai::FixRequest& req) const override {
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    return "sum(up{q=\"" + std::to_string(req.TODOExpr.size()) + "\"})";
  }
  std::string Name() const override { return "sleepy"; }

 private:
  const std::chrono::milliseconds latency_;
};

std::vector<repair::AlertQuery> Rules(int n) {
  std::vector<repair::AlertQuery> rules;
  for (int i = 0; i < n; ++i) {
    rules.push_back({"rule " + std::to_string(i), "# TODO: no mapping for 'm" + std::to_string(i) + "'"});
  }
  return rules;
}

void BM_Enhance13CallsOf1s(benchmark::State& state) {
  const SleepyProvider provider(std::chrono::seconds(1));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    auto rules = Rules(13);
    const int resolved = repair::EnhanceAlertsWithAI(ai::Context::Background(), rules,
                                                        provider, {devnull, devnull});
    benchmark::DoNotOptimize(resolved);
  }
  std::fclose(devnull);
}
BENCHMARK(BM_Enhance13CallsOf1s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_EnhanceDriverOverhead(benchmark::State& state) {
  const SleepyProvider provider(std::chrono::milliseconds(0));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto rules = Rules(n);
    const int resolved = repair::EnhanceAlertsWithAI(ai::Context::Background(), rules,
                                                        provider, {devnull, devnull});
    benchmark::DoNotOptimize(resolved);
  }
  state.SetItemsProcessed(state.iterations() * n);
  std::fclose(devnull);
}
BENCHMARK(BM_EnhanceDriverOverhead)->Arg(13)->Arg(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
