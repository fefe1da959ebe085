// Query translation is pure text to text: whatever the input, it must
// return (a translation or a TODO), never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "translate/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string q(reinterpret_cast<const char*>(data), size);
  (void)dashlift::translate::buildQuery(dashlift::translate::BuiltinCatalog(), q);
  return 0;
}
