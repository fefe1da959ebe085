#include "base/walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace dashlift {
namespace fs = std::filesystem;

bool IsOutputName(std::string_view name) {
  constexpr std::string_view kSuffix = "_grafana.json";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

StatusOr<std::vector<std::string>> ExpandInputs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      out.push_back(arg);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(arg, ec), end;
    if (ec) return Status::Error(arg + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return Status::Error(arg + ": " + ec.message());
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (name.size() < 5 || name.substr(name.size() - 5) != ".json" || IsOutputName(name)) {
        continue;
      }
      std::error_code fe;
      if (!it->is_regular_file(fe)) continue;
      found.push_back(p.string());
    }
    if (ec) return Status::Error(arg + ": " + ec.message());
    // A folder with no input stays as given, so the run names it in its
    // error ("<folder>: reading input: ... Is a directory").
    if (found.empty()) found.push_back(arg);
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace dashlift
