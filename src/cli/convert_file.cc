#include "cli/convert_file.h"

#include <cctype>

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

FileStats dashboardStats(const converter::Result& r) {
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
      if (!converter::isTODO(t.Expr)) continue;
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
                          const std::string& outputPath, const ai::ProviderPtr& provider) {
  Prepared p;
  converter::Result result;
  {
    // The Datadog records go before the document is written: a big
    // dashboard never has its input, records and output all in memory.
    StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(raw);
    if (!dd.ok()) {
      p.status = dd.status().Wrap("parsing Datadog JSON");
      return p;
    }
    result = converter::Convert(*dd);
  }

  if (provider != nullptr && result.TODOs > 0) {
    result = converter::EnhanceWithAI(ai::Context::Background(), std::move(result), *provider);
  }

  StatusOr<std::string> doc = grafana::WriteDashboard(result.Dashboard);
  if (!doc.ok()) {
    p.status = doc.status().Wrap("serialising Grafana JSON");
    return p;
  }
  p.doc = std::move(doc).value();
  p.dest = resolveOutput(inputPath, outputPath);
  p.stats = dashboardStats(result);
  p.summary = summaryLine(baseName(p.dest), p.stats.panels, result.TotalTargets,
                          result.Converted, result.TODOs);
  return p;
}

StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  std::ostream& out) {
  Prepared p = prepareDashboard(inputPath, raw, outputPath, provider);
  if (!p.status.ok()) return p.status;
  if (p.dest == "-") {
    out << p.doc << "\n";
  } else {
    Status s = WriteFileAtomic(p.dest, p.doc);
    if (!s.ok()) return s.Wrap("writing output");
  }
  return p.summary;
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
