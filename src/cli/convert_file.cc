#include "cli/convert_file.h"

#include "base/files.h"
#include "base/strings.h"
#include "cli/output.h"
#include "converter/convert.h"
#include "converter/enhance.h"
#include "datadog/dashboard.h"
#include "json/writer.h"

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
                                  std::ostream& out) {
  converter::Result result;
  {
    // The Datadog records go before the document is written: a big
    // dashboard never has its input, records and output all in memory.
    StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(raw);
    if (!dd.ok()) return dd.status().Wrap("parsing Datadog JSON");
    result = converter::Convert(*dd);
  }

  if (provider != nullptr && result.TODOs > 0) {
    result = converter::EnhanceWithAI(ai::Context::Background(), std::move(result), *provider);
  }

  StatusOr<std::string> doc = grafana::WriteDashboard(result.Dashboard);
  if (!doc.ok()) return doc.status().Wrap("serialising Grafana JSON");

  const std::string dest = resolveOutput(inputPath, outputPath);
  if (dest == "-") {
    out << *doc << "\n";
  } else {
    Status s = WriteFileAtomic(dest, *doc);
    if (!s.ok()) return s.Wrap("writing output");
  }

  return summaryLine(baseName(dest), static_cast<int64_t>(result.Dashboard.Panels.size()),
                     result.TotalTargets, result.Converted, result.TODOs);
}

Status convertAll(const std::vector<Input>& inputs, const std::string& outputPath,
                  const ai::ProviderPtr& provider, std::ostream& out) {
  for (const Input& in : inputs) {
    StatusOr<std::string> line = convertFile(in.path, in.content, outputPath, provider, out);
    if (!line.ok()) return line.status().Wrap(in.path);
    out << *line << "\n";
  }
  return Status();
}

}  // namespace dashlift::cli
