/*
 * Renders a run summary as one HTML page by appending to a single string: total tiles, the reasons
 * ranking, a row per file, unmapped metrics, unsupported types and failures. The summary's kind
 * picks the wording and the columns, for dashboards or for alerts. Names and messages from the run
 * pass through the escaper before they join the markup, while numbers and colors go in directly.
 * The rows are read through the summary's pointer, so the outcomes behind it must still exist.
 */
#include "run/report.h"
#include "run/report_render.h"

namespace dashlift::run {

std::string htmlText(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands of the entities written here are not escaped again:
  // a<b becomes a&lt;b. Both quote marks are covered, which also suits a quoted attribute value.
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

std::string N(int64_t n) { return GroupDigits(n); }

// A horizontal bar of value/max, drawn in SVG (no script, nothing fetched).
std::string Bar(int64_t value, int64_t max, const char* color) {
  // Scales to the 200 units of the background bar: 30 of 40 gives 150. A max below 1 gives an
  // empty bar instead of a division by zero. The value is not clamped, so callers keep it within 0
  // to max.
  const int64_t w = max < 1 ? 0 : value * 200 / max;
  return "<svg width=\"202\" height=\"12\" role=\"img\"><rect x=\"0\" y=\"1\" width=\"200\" "
         "height=\"10\" fill=\"#eceff3\"/><rect x=\"0\" y=\"1\" width=\"" + std::to_string(w) +
         "\" height=\"10\" fill=\"" + color + "\"/></svg>";
}

// A ranking as rows of name, count and a bar against the first (largest).
std::string BarTable(const std::vector<Ranked>& list, const char* color) {
  if (list.empty()) return "<p class=\"muted\">None.</p>\n";
  std::string o = "<table>";
  // The list must come sorted, largest first. The front entry sets the scale, so its bar is full
  // and no other is longer.
  const int64_t max = list.front().count;
  for (const Ranked& r : list) {
    o += "<tr><td>" + H(r.name) + "</td><td class=\"n\">" + N(r.count) + "</td><td>" +
         Bar(r.count, max, color) + "</td></tr>";
  }
  return o + "</table>\n";
}

}  // namespace

std::string RenderHTML(const RunSummary& s) {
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
  // Appends straight to o, so the tiles appear in the order of the calls. The id goes in unescaped
  // and has to be a plain literal, as it is in the calls below.
  auto tile = [&](const std::string& label, const std::string& value, const char* id) {
    o += "<div class=\"tile\" id=\"" + std::string(id) + "\"><b>" + H(value) + "</b>" + H(label) +
         "</div>";
  };
  tile("files", N(s.files), "total-files");
  // The summary keeps no converted count; it is the files less the failed ones.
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
  o += BarTable(s.reasons, "#d4a72c");
  o += "<h2>Files</h2>\n<table><tr><th>file</th>";
  // The header without text stands over the bar column. The cells of a row below must keep this
  // order.
  o += dash ? "<th>panels</th><th>targets</th><th>converted</th><th></th><th>TODOs</th></tr>"
            : "<th>group</th><th>rules</th><th>TODOs</th></tr>";
  for (const FileOutcome& f : *s.rows) {
    // A failed file has no figures, so its message takes the place of the number cells. It is
    // listed again under Failed files.
    if (!f.status.ok()) {
      o += "<tr class=\"fail\"><td>" + H(f.input) + "</td><td colspan=\"5\">failed: " +
           H(f.status.message()) + "</td></tr>";
      continue;
    }
    if (dash) {
      const int64_t pct = Percent(f.stats.converted, f.stats.targets);
      // The bar is drawn from the truncated percentage against 100, so 75% fills 150 of the 200
      // units and agrees with the number beside it.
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
      // Each name is escaped before joining; the separator goes before every name but the first.
      for (const std::string& f : r.files) files += (files.empty() ? "" : ", ") + H(f);
      o += "<tr><td>" + H(r.name) + "</td><td class=\"n\">" + N(r.count) + "</td><td>" + files +
           "</td></tr>";
    }
    o += "</table>\n";
  }
  o += dash ? "<h2>Unsupported widget types</h2>\n" : "<h2>Unsupported monitor types</h2>\n";
  o += BarTable(s.unsupported, "#8250df");
  o += "<h2>Failed files</h2>\n";
  // The table is opened only when there is something to put in it. The count and the rows come
  // from the same outcomes, so the loop below finds s.failed rows.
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

}  // namespace dashlift::run
