/*
 * Renders a run summary as one JSON object: the command, totals, rankings and an entry per input
 * file. The summary's kind decides whether dashboard or alert figures appear, and keys of the
 * other kind are left out rather than set to zero. Nested values are built first and then moved
 * into their parent, so each must be complete before its move.
 */
#include "json/writer.h"
#include "run/report_render.h"

namespace dashlift::run {
namespace {

json::Value Counts(const std::vector<Ranked>& list, const char* nameKey, const char* countKey,
                   bool files) {
  json::Value a = json::Value::array();
  // Keeps the ranking's order, which the array carries to the reader.
  for (const Ranked& r : list) {
    json::Value e = json::Value::object();
    e[nameKey] = r.name;
    e[countKey] = r.count;
    // Set for the unmapped metrics alone; the other rankings collect no files.
    if (files) e["files"] = r.files;
    a.push_back(std::move(e));
  }
  return a;
}

}  // namespace

StatusOr<std::string> RenderJSON(const RunSummary& s) {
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
    // An entry holds either error or the output and its figures, so a reader has to look at ok
    // first.
    if (!f.status.ok()) {
      e["error"] = f.status.message();
    } else {
      e["output"] = f.output;
      if (dash) {
        e["panels"] = f.stats.panels;
        e["targets"] = f.stats.targets;
        e["converted"] = f.stats.converted;
        // Truncated whole percent: 2 of 3 targets gives 66.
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

}  // namespace dashlift::run
