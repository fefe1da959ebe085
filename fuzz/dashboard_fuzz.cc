// Any bytes given to the dashboard path must give a document or an error,
// never a crash: parse, convert, write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dashboards/convert.h"
#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto dd = dashlift::datadog::ParseDashboard(bytes);
  if (!dd.ok()) return 0;
  dashlift::dashboards::Result result =
      dashlift::dashboards::Convert(*dd, dashlift::translate::BuiltinCatalog());
  (void)dashlift::json::Write(dashlift::grafana::ToJSON(result.Dashboard));
  // Again as a run with a mapping file converts it: with the widgets' display.
  static const dashlift::translate::Catalog shown = [] {
    dashlift::translate::Catalog c = dashlift::translate::BuiltinCatalog();
    c.display = true;
    return c;
  }();
  result = dashlift::dashboards::Convert(*dd, shown);
  (void)dashlift::json::Write(dashlift::grafana::ToJSON(result.Dashboard));
  return 0;
}
