#include "cli/convert_file.h"

#include "base/files.h"
#include "base/strings.h"
#include "cli/output.h"
#include "dashboards/convert.h"
#include "datadog/dashboard.h"
#include "json/writer.h"
#include "repair/enhance.h"

namespace dashlift::cli {
namespace {

constexpr size_t kSummaryNameWidth = 50;

}  // namespace

StatusOr<std::vector<Input>> readInputs(const std::vector<std::string>& paths) {
  std::vector<Input> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) {
    StatusOr<std::string> content = ReadFile(path);
    if (!content.ok()) return content.status().Wrap(path + ": reading input");
    inputs.push_back(Input{path, std::move(content).value()});
  }
  return inputs;
}

std::string summaryLine(const std::string& name, int64_t panels, int64_t total,
                        int64_t converted, int64_t todos) {
  const int64_t pct = total < 1 ? 0 : converted * 100 / total;
  return PadRight(name, kSummaryNameWidth) + "  panels=" + std::to_string(panels) +
         "  targets=" + std::to_string(total) + "  converted=" + std::to_string(converted) +
         " (" + std::to_string(pct) + "%)  todos=" + std::to_string(todos);
}

StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  const translate::Catalog& catalog, std::ostream& out) {
  StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(raw);
  if (!dd.ok()) return dd.status().Wrap("parsing Datadog JSON");

  dashboards::Result result = dashboards::Convert(*dd, catalog);

  if (provider != nullptr && result.TODOs > 0) {
    result = repair::EnhanceWithAI(ai::Context::Background(), std::move(result), *provider);
  }

  StatusOr<std::string> doc = json::Write(grafana::ToJSON(result.Dashboard));
  if (!doc.ok()) return doc.status().Wrap("serialising Grafana JSON");

  const std::string dest = resolveOutput(inputPath, outputPath);
  if (Status s = WriteOutput(dest, *doc, out); !s.ok()) return s.Wrap("writing output");

  return summaryLine(BaseName(dest), static_cast<int64_t>(result.Dashboard.Panels.size()),
                     result.TotalTargets, result.Converted, result.TODOs);
}

Status convertAll(const std::vector<Input>& inputs, const std::string& outputPath,
                  const ai::ProviderPtr& provider, const translate::Catalog& catalog,
                  std::ostream& out) {
  for (const Input& in : inputs) {
    StatusOr<std::string> line =
        convertFile(in.path, in.content, outputPath, provider, catalog, out);
    if (!line.ok()) return line.status().Wrap(in.path);
    out << *line << "\n";
  }
  return Status();
}

}  // namespace dashlift::cli
