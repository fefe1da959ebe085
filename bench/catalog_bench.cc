// What reading the built-in catalog costs each process: decoding the form
// encoded at build time (what BuiltinCatalog() does) against parsing its
// YAML files with the loader (what it did before, and what the build step
// still does).
#include <benchmark/benchmark.h>

#include "translate/catalog.h"
#include "translate/catalog_blob.h"

namespace {

using namespace dashlift::translate;

void BM_DecodeBuiltin(benchmark::State& state) {
  for (auto _ : state) {
    Catalog c;
    if (!DecodeCatalog(BuiltinCatalogBlob(), &c).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecodeBuiltin)->Unit(benchmark::kMillisecond);

void BM_ParseBuiltinYaml(benchmark::State& state) {
  for (auto _ : state) {
    Catalog c;
    if (!LoadCatalogFiles(BuiltinCatalogFiles(), &c).ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseBuiltinYaml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
