// Query translation is pure text to text: whatever the input, it must
// return (a translation or a TODO), never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "converter/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string q(reinterpret_cast<const char*>(data), size);
  (void)dashlift::converter::buildQuery(q);
  return 0;
}
