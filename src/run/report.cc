/*
 * Picks the report format from the path's extension, renders the summary of a run and writes it to
 * disk. Writing goes through rendering, and rendering through the path check, so an unknown
 * extension fails before anything is written. The flag check applies the same path rule, which
 * lets a caller refuse a bad name before the run.
 */
#include "run/report.h"

#include "base/files.h"
#include "run/report_render.h"

namespace dashlift::run {
namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for an s shorter than
  // suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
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
  const RunSummary sum = Summarize(kind, files);
  if (EndsWith(path, ".md")) return RenderMarkdown(sum);
  if (EndsWith(path, ".html")) return RenderHTML(sum);
  // The path check above leaves only .json here.
  StatusOr<std::string> j = RenderJSON(sum);
  if (!j.ok()) return j;
  return *j + "\n";
}

Status writeReport(const std::string& path, ReportKind kind,
                   const std::vector<FileOutcome>& files) {
  StatusOr<std::string> text = renderReport(path, kind, files);
  if (!text.ok()) return text.status();
  // The text is complete by now, so a rendering error leaves an existing report untouched.
  Status s = WriteFileAtomic(path, *text);
  if (!s.ok()) return s.Wrap("writing report");
  return Status();
}

Status checkFleetFlags(int jobs, bool forceJobs, const std::string& report) {
  if (jobs < 1) return Status::Error("--jobs must be at least 1");
  if (forceJobs && jobs == 1) return Status::Error("--force-jobs needs --jobs above 1");
  // An empty report means none was asked for.
  if (!report.empty()) return checkReportPath(report);
  return Status();
}

}  // namespace dashlift::run
