// Pulling is waiting on Datadog: 1,000 dashboards from a fake that answers
// every request after a fixed delay, with -j 4, should take little more
// than 250 delays (1,000 fetches four at a time; the listing pages add
// ten). The "ratio" counter is the time taken over 250 delays; the bound
// is 1.3. DASHLIFT_BENCH_DELAY_MS and DASHLIFT_BENCH_JOBS change the delay and -j
// to see where the time goes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "net/http.h"
#include "pull/client.h"
#include "pull/pull.h"
#include "support/fake_datadog.h"
#include "support/process.h"

namespace {

using namespace dashlift;

constexpr int kObjects = 1000;
constexpr int kJobs = 4;
const std::chrono::milliseconds kDelay{std::getenv("DASHLIFT_BENCH_DELAY_MS") ? std::atoi(std::getenv("DASHLIFT_BENCH_DELAY_MS")) : 20};
constexpr double kBound = 1.3;

void BM_Pull1000(benchmark::State& state) {
  testing::FakeDatadog dd("bench0api0key000000000000000000", "bench0app0key000000000000000000");
  for (int i = 0; i < kObjects; ++i) {
    const std::string id = "bch-" + std::to_string(i) + "-xyz";
    dd.PutDashboard(id, "Bench " + std::to_string(i),
                    "{\"id\":\"" + id + "\",\"title\":\"Bench " + std::to_string(i) +
                        "\",\"widgets\":[{\"definition\":{\"type\":\"note\",\"content\":\"" +
                        std::string(2000, 'x') + "\"}}]}",
                    "2025-01-01");
  }
  dd.SetDelay(kDelay);
  double ratio = 0;
  for (auto _ : state) {
    testing::TempDir dir;  // a first pull every time
    pull::ClientOptions co;
    co.baseURL = dd.url();
    co.apiKey = "bench0api0key000000000000000000";
    co.appKey = "bench0app0key000000000000000000";
    pull::Client client(co, net::Do, pull::SystemClock());
    pull::Options o;
    o.dir = dir.path();
    o.monitors = false;
    o.jobs = std::getenv("DASHLIFT_BENCH_JOBS") ? std::atoi(std::getenv("DASHLIFT_BENCH_JOBS")) : kJobs;
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    StatusOr<pull::Summary> s = pull::Pull(client, o, out, err);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!s.ok() || s->added != kObjects) {
      state.SkipWithError("the pull did not bring every dashboard");
      break;
    }
    const double budget = std::chrono::duration<double>(kDelay).count() * kObjects / kJobs;
    ratio = took.count() / budget;
    state.SetIterationTime(took.count());
  }
  state.counters["ratio"] = ratio;
  state.counters["bound"] = kBound;
  std::printf("pull of %d dashboards, -j %d, %lld ms per answer: %.3f x the time of %d answers "
              "(bound %.1f)\n",
              kObjects, kJobs, static_cast<long long>(kDelay.count()), ratio, kObjects / kJobs, kBound);
}
BENCHMARK(BM_Pull1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
