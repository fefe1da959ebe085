/*
 * Renders a run summary as Markdown, section by section, into one string. The summary's kind
 * selects the dashboard or alert columns, and an empty ranking prints None. in place of a table.
 * Text from the run goes through the cell escaper, because a stray pipe or line break would shift
 * or end a table row. The rows are read through the summary's pointer, so the outcomes must
 * outlive the call.
 */
#include "run/report.h"
#include "run/report_render.h"

namespace dashlift::run {

std::string mdCell(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A bare pipe would start a new cell, so a|b becomes a\|b. The backslash is escaped as well,
    // or one in the input would take effect on the character after it.
    if (c == '|' || c == '\\' || c == '`' || c == '*' || c == '[' || c == ']' ||
        c == '<' || c == '>') {
      out.push_back('\\');
    }
    // A line break would end the table row. Each character is replaced on its own, so a CR LF pair
    // becomes two spaces.
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

namespace {

std::string Md(std::string_view s) { return mdCell(s); }

std::string N(int64_t n) { return GroupDigits(n); }

}  // namespace

std::string RenderMarkdown(const RunSummary& s) {
  const bool dash = s.kind == ReportKind::kDashboards;
  std::string o = dash ? "# Dashboard migration report\n\n" : "# Alert migration report\n\n";
  // A Markdown table needs a header row, so this one is left blank.
  o += "## Totals\n\n| | |\n|---|---|\n";
  o += "| files | " + N(s.files) + " |\n";
  o += "| converted files | " + N(s.files - s.failed) + " |\n";
  o += "| failed files | " + N(s.failed) + " |\n";
  if (dash) {
    o += "| panels | " + N(s.panels) + " |\n";
    o += "| targets | " + N(s.targets) + " |\n";
    // The percentage is truncated and is 0 when there are no targets.
    o += "| converted targets | " + N(s.converted) + " (" + std::to_string(Percent(s.converted, s.targets)) + "%) |\n";
    o += "| TODO targets | " + N(s.todos) + " |\n";
  } else {
    o += "| rules | " + N(s.rules) + " |\n";
    o += "| TODO rules | " + N(s.todos) + " |\n";
  }
  o += "\n## TODOs by reason\n\n";
  if (s.reasons.empty()) o += "None.\n";
  else {
    // The colon in ---: aligns the counts to the right.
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
      // Blank cells fill the row to the header's width: six columns for dashboards, five for
      // alerts.
      o += "| " + Md(f.input) + " | failed |" + (dash ? " | | | |\n" : " | | |\n");
      continue;
    }
    if (dash) {
      // The cells follow the order of the dashboard header above; a column added there needs one
      // here and one more blank in the failed row.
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
      // Names are escaped one by one and then joined with commas, all inside a single cell.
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
    // Goes through all the outcomes again, so failures appear in input order.
    for (const FileOutcome& f : *s.rows) {
      if (!f.status.ok()) o += "| " + Md(f.input) + " | " + Md(f.status.message()) + " |\n";
    }
  }
  return o;
}

}  // namespace dashlift::run
