// A mapping file is user text read by yaml-cpp: whatever it holds, loading
// must give a catalog or an error naming the problem, never a crash. A file
// that loads must also write out and read back as the same catalog.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translate/catalog.h"
#include "translate/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dashlift::translate;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Catalog c;
  if (!MergeMapping(text, "fuzz.yaml", &c).ok()) return 0;
  Catalog again;
  if (!MergeMapping(WriteMapping(c), "written.yaml", &again).ok() || !(again == c)) {
    __builtin_trap();
  }
  (void)buildQuery(c, "avg:kubernetes.pods.running{kube_namespace:a,pod_name:b} by {host}");
  return 0;
}
