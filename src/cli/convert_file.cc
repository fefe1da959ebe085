#include "cli/convert_file.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "cli/output.h"
#include "dashboards/convert.h"
#include "datadog/dashboard.h"
#include "deploy/provisioning.h"
#include "json/writer.h"
#include "repair/enhance.h"

namespace dashlift::cli {
namespace {

constexpr size_t kSummaryNameWidth = 50;

}  // namespace

StatusOr<std::vector<Input>> readInputs(const std::vector<std::string>& paths,
                                        size_t maxBytes) {
  std::vector<Input> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) {
    StatusOr<std::string> content = ReadFile(path, maxBytes);
    if (!content.ok()) {
      Status s = content.status().Wrap(path + ": reading input");
      if (s.message().ends_with(" MiB limit")) {
        s = Status::Error(s.message() + " (raise it with --max-input-mib)");
      }
      return s;
    }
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

Status convertToProvisioning(const std::vector<Input>& inputs, const std::string& dir,
                             const std::string& folderTitle, const ai::ProviderPtr& provider,
                             const translate::Catalog& catalog, std::ostream& out) {
  namespace fs = std::filesystem;
  const fs::path dashboards = fs::path(dir) / "dashboards";
  std::map<std::string, std::string> taken;  // file name -> input
  for (const Input& in : inputs) {
    const std::string name = BaseName(resolveOutput(in.path, ""));
    const auto [it, fresh] = taken.emplace(name, in.path);
    if (!fresh) {
      return Status::Error(in.path + ": would overwrite " + (dashboards / name).string() +
                           ", also written from " + it->second);
    }
  }
  std::error_code ec;
  fs::create_directories(dashboards, ec);
  if (ec) return Status::Error("creating " + dashboards.string() + ": " + ec.message());
  for (const Input& in : inputs) {
    const std::string dest = (dashboards / BaseName(resolveOutput(in.path, ""))).string();
    StatusOr<std::string> line = convertFile(in.path, in.content, dest, provider, catalog, out);
    if (!line.ok()) return line.status().Wrap(in.path);
    out << *line << "\n";
  }
  // Grafana resolves the path on its own host; an absolute one says plainly
  // what to mount or change.
  const fs::path absolute = fs::absolute(dashboards, ec);
  const std::string providerFile = (fs::path(dir) / "dashboards.yaml").string();
  Status s = WriteFileAtomic(
      providerFile, deploy::DashboardProviderYAML(folderTitle, ec ? dashboards.string()
                                                                  : absolute.lexically_normal().string()));
  if (!s.ok()) return s.Wrap("writing dashboard provider");
  out << providerFile << ": " << inputs.size() << " dashboards in folder \"" << folderTitle
      << "\"\n";
  return Status();
}

}  // namespace dashlift::cli
