#include "cli/output.h"

#include "base/utf8.h"

namespace dashlift::cli {

std::string resolveOutput(const std::string& input, const std::string& output) {
  if (!output.empty()) return output;
  size_t cut = input.size();
  for (size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      cut = i - 1;
      break;
    }
  }
  return input.substr(0, cut) + "_grafana.json";
}

}  // namespace dashlift::cli
