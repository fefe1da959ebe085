#include "run/report.h"

#include <algorithm>
#include <map>
#include <set>

#include <CLI/CLI.hpp>

#include "base/files.h"
#include "json/writer.h"

namespace dashlift::run {
namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int64_t Percent(int64_t part, int64_t whole) { return whole < 1 ? 0 : part * 100 / whole; }

struct Ranked {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> files;
};

// Largest count first, then by name, so reports of the same run match.
std::vector<Ranked> Rank(std::map<std::string, Ranked> m) {
  std::vector<Ranked> out;
  for (auto& [name, r] : m) out.push_back(std::move(r));
  std::stable_sort(out.begin(), out.end(),
                   [](const Ranked& a, const Ranked& b) { return a.count > b.count; });
  return out;
}

// Everything a report shows, gathered once for all three formats.
struct Summary {
  ReportKind kind;
  int64_t files = 0, failed = 0, panels = 0, targets = 0, converted = 0, todos = 0, rules = 0;
  std::vector<Ranked> reasons, unmapped, unsupported;
  const std::vector<FileOutcome>* rows = nullptr;
};

Summary Gather(ReportKind kind, const std::vector<FileOutcome>& files) {
  Summary s;
  s.kind = kind;
  s.rows = &files;
  std::map<std::string, Ranked> reasons, unmapped, unsupported;
  auto add = [](std::map<std::string, Ranked>& m, const std::string& name, int64_t n,
                const std::string& file) {
    Ranked& r = m[name];
    r.name = name;
    r.count += n;
    if (!file.empty() && (r.files.empty() || r.files.back() != file)) r.files.push_back(file);
  };
  for (const FileOutcome& f : files) {
    ++s.files;
    if (!f.status.ok()) {
      ++s.failed;
      continue;
    }
    s.panels += f.stats.panels;
    s.targets += f.stats.targets;
    s.converted += f.stats.converted;
    s.todos += f.stats.todos;
    s.rules += f.stats.rules;
    for (const auto& [k, n] : f.stats.reasons) add(reasons, k, n, "");
    for (const auto& [k, n] : f.stats.unmapped) add(unmapped, k, n, f.input);
    for (const auto& [k, n] : f.stats.unsupported) add(unsupported, k, n, "");
  }
  s.reasons = Rank(std::move(reasons));
  s.unmapped = Rank(std::move(unmapped));
  s.unsupported = Rank(std::move(unsupported));
  return s;
}

}  // namespace

std::string mdCell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|' || c == '\\' || c == '`' || c == '*' || c == '[' || c == ']' ||
        c == '<' || c == '>') {
      out.push_back('\\');
    }
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

namespace {

std::string Md(std::string_view s) { return mdCell(s); }

std::string N(int64_t n) { return GroupDigits(n); }

std::string RenderMarkdown(const Summary& s) {
  const bool dash = s.kind == ReportKind::kDashboards;
  std::string o = dash ? "# Dashboard migration report\n\n" : "# Alert migration report\n\n";
  o += "## Totals\n\n| | |\n|---|---|\n";
  o += "| files | " + N(s.files) + " |\n";
  o += "| converted files | " + N(s.files - s.failed) + " |\n";
  o += "| failed files | " + N(s.failed) + " |\n";
  if (dash) {
    o += "| panels | " + N(s.panels) + " |\n";
    o += "| targets | " + N(s.targets) + " |\n";
    o += "| converted targets | " + N(s.converted) + " (" + std::to_string(Percent(s.converted, s.targets)) + "%) |\n";
    o += "| TODO targets | " + N(s.todos) + " |\n";
  } else {
    o += "| rules | " + N(s.rules) + " |\n";
    o += "| TODO rules | " + N(s.todos) + " |\n";
  }
  o += "\n## TODOs by reason\n\n";
  if (s.reasons.empty()) o += "None.\n";
  else {
    o += "| reason | TODOs |\n|---|---:|\n";
    for (const Ranked& r : s.reasons) o += "| " + Md(r.name) + " | " + N(r.count) + " |\n";
  }
  o += "\n## Files\n\n";
  if (dash) {
    o += "| file | output | panels | targets | converted | TODOs |\n|---|---|---:|---:|---:|---:|\n";
  } else {
    o += "| file | output | group | rules | TODOs |\n|---|---|---|---:|---:|\n";
  }
  for (const FileOutcome& f : *s.rows) {
    if (!f.status.ok()) {
      o += "| " + Md(f.input) + " | failed |" + (dash ? " | | | |\n" : " | | |\n");
      continue;
    }
    if (dash) {
      o += "| " + Md(f.input) + " | " + Md(f.output) + " | " + N(f.stats.panels) + " | " +
           N(f.stats.targets) + " | " + std::to_string(Percent(f.stats.converted, f.stats.targets)) +
           "% | " + N(f.stats.todos) + " |\n";
    } else {
      o += "| " + Md(f.input) + " | " + Md(f.output) + " | " + Md(f.stats.group) + " | " +
           N(f.stats.rules) + " | " + N(f.stats.todos) + " |\n";
    }
  }
  o += "\n## Unmapped metrics\n\nRanked by the " + std::string(dash ? "targets" : "rules") +
       " they block: the first entries of a mapping file.\n\n";
  if (s.unmapped.empty()) o += "None.\n";
  else {
    o += std::string("| metric | ") + (dash ? "targets" : "rules") + " | files |\n|---|---:|---|\n";
    for (const Ranked& r : s.unmapped) {
      std::string files;
      for (const std::string& f : r.files) files += (files.empty() ? "" : ", ") + Md(f);
      o += "| " + Md(r.name) + " | " + N(r.count) + " | " + files + " |\n";
    }
  }
  o += dash ? "\n## Unsupported widget types\n\n" : "\n## Unsupported monitor types\n\n";
  if (s.unsupported.empty()) o += "None.\n";
  else {
    o += "| type | count |\n|---|---:|\n";
    for (const Ranked& r : s.unsupported) o += "| " + Md(r.name) + " | " + N(r.count) + " |\n";
  }
  o += "\n## Failed files\n\n";
  if (s.failed == 0) o += "None.\n";
  else {
    o += "| file | reason |\n|---|---|\n";
    for (const FileOutcome& f : *s.rows) {
      if (!f.status.ok()) o += "| " + Md(f.input) + " | " + Md(f.status.message()) + " |\n";
    }
  }
  return o;
}

json::Value Counts(const std::vector<Ranked>& list, const char* nameKey, const char* countKey,
                   bool files) {
  json::Value a = json::Value::array();
  for (const Ranked& r : list) {
    json::Value e = json::Value::object();
    e[nameKey] = r.name;
    e[countKey] = r.count;
    if (files) e["files"] = r.files;
    a.push_back(std::move(e));
  }
  return a;
}

StatusOr<std::string> RenderJSON(const Summary& s) {
  const bool dash = s.kind == ReportKind::kDashboards;
  json::Value o = json::Value::object();
  o["command"] = dash ? "convert" : "convert-alerts";
  json::Value t = json::Value::object();
  t["files"] = s.files;
  t["converted_files"] = s.files - s.failed;
  t["failed_files"] = s.failed;
  if (dash) {
    t["panels"] = s.panels;
    t["targets"] = s.targets;
    t["converted_targets"] = s.converted;
    t["converted_percent"] = Percent(s.converted, s.targets);
  } else {
    t["rules"] = s.rules;
  }
  t["todos"] = s.todos;
  o["totals"] = std::move(t);
  o["todo_reasons"] = Counts(s.reasons, "reason", "count", false);
  json::Value files = json::Value::array();
  for (const FileOutcome& f : *s.rows) {
    json::Value e = json::Value::object();
    e["input"] = f.input;
    e["ok"] = f.status.ok();
    if (!f.status.ok()) {
      e["error"] = f.status.message();
    } else {
      e["output"] = f.output;
      if (dash) {
        e["panels"] = f.stats.panels;
        e["targets"] = f.stats.targets;
        e["converted"] = f.stats.converted;
        e["converted_percent"] = Percent(f.stats.converted, f.stats.targets);
      } else {
        e["group"] = f.stats.group;
        e["rules"] = f.stats.rules;
      }
      e["todos"] = f.stats.todos;
    }
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  o["unmapped_metrics"] = Counts(s.unmapped, "metric", "blocked", true);
  o["unsupported_types"] = Counts(s.unsupported, "type", "count", false);
  return json::Write(o);
}

}  // namespace

std::string htmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string H(std::string_view s) { return htmlText(s); }

// A horizontal bar of value/max, drawn in SVG (no script, nothing fetched).
std::string Bar(int64_t value, int64_t max, const char* color) {
  const int64_t w = max < 1 ? 0 : value * 200 / max;
  return "<svg width=\"202\" height=\"12\" role=\"img\"><rect x=\"0\" y=\"1\" width=\"200\" "
         "height=\"10\" fill=\"#eceff3\"/><rect x=\"0\" y=\"1\" width=\"" + std::to_string(w) +
         "\" height=\"10\" fill=\"" + color + "\"/></svg>";
}

std::string RenderHTML(const Summary& s) {
  const bool dash = s.kind == ReportKind::kDashboards;
  const std::string title = dash ? "Dashboard migration report" : "Alert migration report";
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
      "</title><style>"
      "body{font:14px/1.4 system-ui,sans-serif;margin:2em;color:#1f2328;max-width:1100px}"
      "h1{font-size:1.6em}h2{font-size:1.2em;margin-top:2em;border-bottom:1px solid #d0d7de}"
      ".tiles{display:flex;gap:1em;flex-wrap:wrap}.tile{border:1px solid #d0d7de;border-radius:6px;"
      "padding:.6em 1em;min-width:8em}.tile b{display:block;font-size:1.6em}"
      "table{border-collapse:collapse;margin:.5em 0}td,th{padding:2px 10px;text-align:left;"
      "border-bottom:1px solid #eceff3;vertical-align:middle}td.n{text-align:right}"
      ".fail{color:#b42318}.muted{color:#656d76}"
      "</style></head><body>\n<h1>" + title + "</h1>\n<div class=\"tiles\" id=\"totals\">";
  auto tile = [&](const std::string& label, const std::string& value, const char* id) {
    o += "<div class=\"tile\" id=\"" + std::string(id) + "\"><b>" + H(value) + "</b>" + H(label) +
         "</div>";
  };
  tile("files", N(s.files), "total-files");
  tile("converted files", N(s.files - s.failed), "total-converted-files");
  tile("failed files", N(s.failed), "total-failed-files");
  if (dash) {
    tile("panels", N(s.panels), "total-panels");
    tile("targets", N(s.targets), "total-targets");
    tile("targets converted", std::to_string(Percent(s.converted, s.targets)) + "%",
         "total-converted-percent");
  } else {
    tile("rules", N(s.rules), "total-rules");
  }
  tile(dash ? "TODO targets" : "TODO rules", N(s.todos), "total-todos");
  o += "</div>\n<h2>TODOs by reason</h2>\n";
  if (s.reasons.empty()) o += "<p class=\"muted\">None.</p>\n";
  else {
    o += "<table>";
    const int64_t max = s.reasons.front().count;
    for (const Ranked& r : s.reasons) {
      o += "<tr><td>" + H(r.name) + "</td><td class=\"n\">" + N(r.count) + "</td><td>" +
           Bar(r.count, max, "#d4a72c") + "</td></tr>";
    }
    o += "</table>\n";
  }
  o += "<h2>Files</h2>\n<table><tr><th>file</th>";
  o += dash ? "<th>panels</th><th>targets</th><th>converted</th><th></th><th>TODOs</th></tr>"
            : "<th>group</th><th>rules</th><th>TODOs</th></tr>";
  for (const FileOutcome& f : *s.rows) {
    if (!f.status.ok()) {
      o += "<tr class=\"fail\"><td>" + H(f.input) + "</td><td colspan=\"5\">failed: " +
           H(f.status.message()) + "</td></tr>";
      continue;
    }
    if (dash) {
      const int64_t pct = Percent(f.stats.converted, f.stats.targets);
      o += "<tr><td>" + H(f.input) + "</td><td class=\"n\">" + N(f.stats.panels) +
           "</td><td class=\"n\">" + N(f.stats.targets) + "</td><td class=\"n\">" +
           std::to_string(pct) + "%</td><td>" + Bar(pct, 100, "#2da44e") +
           "</td><td class=\"n\">" + N(f.stats.todos) + "</td></tr>";
    } else {
      o += "<tr><td>" + H(f.input) + "</td><td>" + H(f.stats.group) + "</td><td class=\"n\">" +
           N(f.stats.rules) + "</td><td class=\"n\">" + N(f.stats.todos) + "</td></tr>";
    }
  }
  o += "</table>\n<h2>Unmapped metrics</h2>\n<p class=\"muted\">Ranked by the " +
       std::string(dash ? "targets" : "rules") +
       " they block: the first entries of a mapping file.</p>\n";
  if (s.unmapped.empty()) o += "<p class=\"muted\">None.</p>\n";
  else {
    o += "<table><tr><th>metric</th><th>blocked</th><th>files</th></tr>";
    for (const Ranked& r : s.unmapped) {
      std::string files;
      for (const std::string& f : r.files) files += (files.empty() ? "" : ", ") + H(f);
      o += "<tr><td>" + H(r.name) + "</td><td class=\"n\">" + N(r.count) + "</td><td>" + files +
           "</td></tr>";
    }
    o += "</table>\n";
  }
  o += dash ? "<h2>Unsupported widget types</h2>\n" : "<h2>Unsupported monitor types</h2>\n";
  if (s.unsupported.empty()) o += "<p class=\"muted\">None.</p>\n";
  else {
    o += "<table>";
    const int64_t max = s.unsupported.front().count;
    for (const Ranked& r : s.unsupported) {
      o += "<tr><td>" + H(r.name) + "</td><td class=\"n\">" + N(r.count) + "</td><td>" +
           Bar(r.count, max, "#8250df") + "</td></tr>";
    }
    o += "</table>\n";
  }
  o += "<h2>Failed files</h2>\n";
  if (s.failed == 0) o += "<p class=\"muted\">None.</p>\n";
  else {
    o += "<table id=\"failures\">";
    for (const FileOutcome& f : *s.rows) {
      if (!f.status.ok()) {
        o += "<tr class=\"fail\"><td>" + H(f.input) + "</td><td>" + H(f.status.message()) +
             "</td></tr>";
      }
    }
    o += "</table>\n";
  }
  o += "</body></html>\n";
  return o;
}

}  // namespace

Status checkReportPath(const std::string& path) {
  if (EndsWith(path, ".md") || EndsWith(path, ".html") || EndsWith(path, ".json")) return Status();
  return Status::Error("--report " + path + ": unknown format (use a .md, .html or .json name)");
}

StatusOr<std::string> renderReport(const std::string& path, ReportKind kind,
                                   const std::vector<FileOutcome>& files) {
  Status s = checkReportPath(path);
  if (!s.ok()) return s;
  const Summary sum = Gather(kind, files);
  if (EndsWith(path, ".md")) return RenderMarkdown(sum);
  if (EndsWith(path, ".html")) return RenderHTML(sum);
  StatusOr<std::string> j = RenderJSON(sum);
  if (!j.ok()) return j;
  return *j + "\n";
}

Status writeReport(const std::string& path, ReportKind kind,
                   const std::vector<FileOutcome>& files) {
  StatusOr<std::string> text = renderReport(path, kind, files);
  if (!text.ok()) return text.status();
  Status s = WriteFileAtomic(path, *text);
  if (!s.ok()) return s.Wrap("writing report");
  return Status();
}

void addFleetFlags(CLI::App* app, bool* keepGoing, int* jobs, bool* forceJobs,
                   std::string* report) {
  app->add_flag("-k,--keep-going", *keepGoing,
                "Report a file that fails and go on with the others (exit 1 at the end)");
  app->add_option("-j,--jobs", *jobs,
                  "Convert N files at a time (at most one per core, unless --force-jobs)")
      ->capture_default_str();
  app->add_flag("--force-jobs", *forceJobs, "Run the N of --jobs even above the number of cores");
  app->add_option("--report", *report,
                  "Write a migration report to FILE (.md, .html or .json)");
}

Status checkFleetFlags(int jobs, bool forceJobs, const std::string& report) {
  if (jobs < 1) return Status::Error("--jobs must be at least 1");
  if (forceJobs && jobs == 1) return Status::Error("--force-jobs needs --jobs above 1");
  if (!report.empty()) return checkReportPath(report);
  return Status();
}

}  // namespace dashlift::run
