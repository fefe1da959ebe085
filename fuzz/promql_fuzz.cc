// The PromQL checker reads whatever a translation or a user wrote: whatever
// the input, it must answer (accepted, or an error inside the text), never
// crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "promql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view q(reinterpret_cast<const char*>(data), size);
  const dashlift::promql::ParseResult r = dashlift::promql::Parse(q);
  if (r.error.has_value() == (r.root != nullptr)) std::abort();
  if (r.error && r.error->pos > size) std::abort();
  const auto e = dashlift::promql::Check(q);
  if (e && e->pos > size) std::abort();
  return 0;
}
