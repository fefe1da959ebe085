#include "cli/convert_file.h"

#include <cctype>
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

FileStats dashboardStats(const dashboards::Result& r) {
  FileStats st;
  st.panels = static_cast<int64_t>(r.Dashboard.Panels.size());
  st.targets = r.TotalTargets;
  st.converted = r.Converted;
  st.todos = r.TODOs;
  constexpr std::string_view kTodo = "# TODO: ";
  constexpr std::string_view kNoMapping = "no mapping for '";
  constexpr std::string_view kPanel = "TODO: ";
  constexpr std::string_view kDash = " \xE2\x80\x94 ";
  for (const grafana::Panel& p : r.Dashboard.Panels) {
    std::string_view title = p.Title;
    if (title.substr(0, kPanel.size()) == kPanel) {
      title.remove_prefix(kPanel.size());
      const size_t dash = title.find(kDash);
      std::string type(title.substr(0, dash));
      ++st.unsupported[type.empty() ? "(no type)" : type];
    }
    for (const grafana::Target& t : p.Targets) {
      if (!translate::LooksLikeTodo(t.Expr)) continue;
      std::string_view e = TrimSpace(t.Expr);
      if (e.substr(0, kTodo.size()) != kTodo) {
        ++st.reasons["other"];
        continue;
      }
      e.remove_prefix(kTodo.size());
      if (e.substr(0, kNoMapping.size()) == kNoMapping) {
        e.remove_prefix(kNoMapping.size());
        ++st.reasons["no mapping"];
        ++st.unmapped[std::string(e.substr(0, e.find('\'')))];
        continue;
      }
      size_t end = 0;
      while (end < e.size() && (std::isalnum(static_cast<unsigned char>(e[end])) ||
                                e[end] == '-' || e[end] == '_')) {
        ++end;
      }
      ++st.reasons[end == 0 ? std::string("other") : std::string(e.substr(0, end))];
    }
  }
  return st;
}

Prepared prepareDashboard(const std::string& inputPath, std::string_view raw,
                          const std::string& outputPath, const ai::ProviderPtr& provider,
                          const translate::Catalog& catalog) {
  Prepared p;
  dashboards::Result result;
  {
    // The Datadog records go before the document is written: a big
    // dashboard never has its input, records and output all in memory.
    StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(raw);
    if (!dd.ok()) {
      p.status = dd.status().Wrap("parsing Datadog JSON");
      return p;
    }
    result = dashboards::Convert(*dd, catalog);
  }

  if (provider != nullptr && result.TODOs > 0) {
    result = repair::EnhanceWithAI(ai::Context::Background(), std::move(result), *provider);
  }

  StatusOr<std::string> doc = grafana::WriteDashboard(result.Dashboard);
  if (!doc.ok()) {
    p.status = doc.status().Wrap("serialising Grafana JSON");
    return p;
  }
  p.doc = std::move(doc).value();
  p.dest = resolveOutput(inputPath, outputPath);
  p.stats = dashboardStats(result);
  p.summary = summaryLine(BaseName(p.dest), p.stats.panels, result.TotalTargets,
                          result.Converted, result.TODOs);
  return p;
}

StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  const translate::Catalog& catalog, std::ostream& out) {
  Prepared p = prepareDashboard(inputPath, raw, outputPath, provider, catalog);
  if (!p.status.ok()) return p.status;
  if (Status s = WriteOutput(p.dest, p.doc, out); !s.ok()) return s.Wrap("writing output");
  return p.summary;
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
