/*
 * Checks Datadog dashboards and monitors against PromQL, either the translation made here or the
 * queries of given Grafana files, by running promtool tests built from both. Inputs are read and
 * turned into tests on several threads, then all the tests run together, and only after that are
 * verdicts matched to checks and counted. The results feed the console lines, the optional report
 * and the final status. An error in one input stays in that input's result, so the others are
 * still checked and shown. Check indexes tie the tests, the failures and the rendered rows
 * together, so the order of checks must not change on the way.
 */
#include "run/verify_run.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/output_names.h"
#include "base/walk.h"
#include "run/alerts_job.h"
#include "run/grafana_files.h"
#include "run/mapping_files.h"
#include "run/output.h"
#include "run/promtool_run.h"
#include "run/report.h"
#include "datadog/dashboard.h"
#include "datadog/document_kind.h"
#include "datadog/monitor.h"
#include "json/tree.h"
#include "json/writer.h"
#include "verify/against.h"
#include "verify/expr_tests.h"
#include "verify/targets.h"

namespace dashlift::run {
namespace {

namespace fs = std::filesystem;

// The Grafana files of --against, read once: each file's queries, or why
// it could not be read.
struct againstSet {
  std::string root;  // as given
  bool dir = false;
  // Runs in step with files: the same index means the same file in both.
  std::vector<std::string> paths;
  std::vector<StatusOr<verify::GrafanaFile>> files;
};

StatusOr<againstSet> readAgainst(const std::string& root) {
  againstSet set;
  set.root = root;
  std::error_code ec;
  std::vector<std::string> paths;
  if (fs::is_directory(root, ec)) {
    set.dir = true;
    // Folders that may not be opened are skipped. Other errors of the walk land in ec, which ends
    // the loop and is reported after it.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string p = it->path().string();
      if (it->is_regular_file(ec) &&
          (p.ends_with(".json") || p.ends_with(".yaml") || p.ends_with(".yml"))) {
        paths.push_back(p);
      }
    }
    if (ec) return Status::Error(root + ": reading folder: " + ec.message());
    // The walk gives no fixed order; sorting makes the candidates, and so the report, come out the
    // same on each run.
    std::sort(paths.begin(), paths.end());
  } else if (fs::exists(root, ec)) {
    // A single file is taken whatever its extension.
    paths.push_back(root);
  } else {
    return Status::Error("--against " + root + ": no such file or folder");
  }
  set.paths = paths;
  for (const std::string& p : paths) {
    StatusOr<std::vector<nlohmann::json>> docs = ReadGrafanaDocuments(p);
    if (!docs.ok()) {
      // The error takes the file's slot, which keeps the indexes in step with paths. It does not
      // end the run here: candidatesFor fails an input only when the unreadable file is a
      // candidate for it.
      set.files.push_back(docs.status());
      continue;
    }
    set.files.push_back(verify::ReadGrafanaFile(p, *docs));
  }
  return set;
}

// The --against files for one Datadog input: in a folder, those named as
// convert and convert-alerts name its outputs (<name>_grafana.json,
// _grafana.yaml, _prometheus.yaml, _loki.yaml), with ownFile set; a single
// file is the input's own when it is the only input.
struct candidate {
  // Index into againstSet::files and againstSet::paths.
  size_t file;
  bool ownFile;
};

std::vector<candidate> namedCandidates(const againstSet& set, const std::string& input, bool oneInput) {
  std::vector<candidate> out;
  if (!set.dir) {
    // Index 0 is there because readAgainst stores exactly one path when the root is not a folder.
    out.push_back({0, oneInput});
    return out;
  }
  const std::string stem = fs::path(input).stem().string();
  for (size_t i = 0; i < set.files.size(); ++i) {
    const std::string name = fs::path(set.paths[i]).filename().string();
    for (std::string_view suffix : kConvertedSuffixes) {
      if (name == stem + std::string(suffix)) out.push_back({i, true});
    }
  }
  return out;
}

// One input checked against one Grafana file, or against its own translation. With a failed status
// the counts stay 0. Otherwise they are filled in by settle, once promtool has run.
struct FileResult {
  std::string path;
  std::string against;  // the Grafana file checked, with --against
  Status status;
  std::vector<verify::Check> checks;
  // Keyed by index into checks.
  std::map<size_t, verify::Failure> failed;
  // After settle these three add up to checks.size().
  size_t verified = 0, differs = 0, unchecked = 0;
  verify::TestFile tests;  // until promtool has run them
};

// The targets of one input, each group checked against one Grafana file
// (its path first; empty without --against).
using targetGroups = std::vector<std::pair<std::string, std::vector<verify::Target>>>;

// The candidates named for an input, else (in a folder) the files that hold
// its dashboard's title or one of its rules' titles; every candidate of the
// kind the input converts to.
StatusOr<std::vector<candidate>> candidatesFor(const againstSet& set, const std::string& path,
                                               bool oneInput, bool dashboard,
                                               const std::function<bool(const verify::GrafanaFile&)>& holds) {
  std::vector<candidate> out;
  for (const candidate& c : namedCandidates(set, path, oneInput)) {
    const StatusOr<verify::GrafanaFile>& f = set.files[c.file];
    // An unreadable candidate fails the input, whereas the title search further down passes
    // unreadable files by.
    if (!f.ok()) {
      if (c.ownFile || !set.dir) return f.status();
      continue;
    }
    // In a folder, a file named as this input's output but of the other kind is a mistake worth an
    // error. A single --against file may be meant for other inputs, so there it is just no
    // candidate.
    if (f->dashboard != dashboard) {
      if (c.ownFile && set.dir) {
        return Status::Error(f->path + (f->dashboard ? ": a Grafana dashboard, not alert rules"
                                                     : ": not a Grafana dashboard") +
                             " (the output of " + path + " would be)");
      }
      continue;
    }
    out.push_back(c);
  }
  // The title search is a fallback for folders, used only when no file matched by name. Its
  // matches carry ownFile false, since a title alone does not show that the file came from this
  // input.
  if (!out.empty() || !set.dir) return out;
  for (size_t i = 0; i < set.files.size(); ++i) {
    const StatusOr<verify::GrafanaFile>& f = set.files[i];
    if (f.ok() && f->dashboard == dashboard && holds(*f)) out.push_back({i, false});
  }
  return out;
}

// The targets of one input, read as convert or convert-alerts would; with
// against, paired with the PromQL of its Grafana files instead.
StatusOr<targetGroups> fileTargets(const std::string& path, const std::string& content,
                                   const translate::Catalog& catalog, const againstSet* against,
                                   bool oneInput) {
  StatusOr<json::Tree> doc = json::ParseTree(content);
  if (!doc.ok()) return doc.status().Wrap("parsing Datadog JSON");
  targetGroups out;
  if (datadog::Identify(doc->root()) == datadog::DocumentKind::kMonitor) {
    // Converts this one input by itself, so res->front() below is read as its result.
    StatusOr<std::vector<alertFileResult>> res =
        convertAlertInputs({Input{path, content}}, "", catalog);
    if (!res.ok()) {
      std::string msg = res.status().message();
      // verifyFile wraps the error with the path again, so the prefix is removed here to avoid
      // naming the file twice: "a.json: bad query" becomes "bad query". The status kind is carried
      // over.
      if (msg.starts_with(path + ": ")) msg.erase(0, path.size() + 2);
      return Status::Error(msg, res.status().kind());
    }
    StatusOr<datadog::Monitor> m = datadog::ParseMonitor(content);
    if (!m.ok()) return m.status().Wrap("parsing Datadog JSON");
    const datadog::Monitor mon = datadog::Unwrap(std::move(m).value());
    // Refers into res, which therefore has to live as long as the lambda and the pairing below use
    // rules.
    const std::vector<alerts::AlertRule>& rules = res->front().rules;
    if (against == nullptr) {
      // The empty path marks a check of the translation itself; label and the JSON report leave
      // out the Grafana file for it.
      out.push_back({"", verify::MonitorTargets(mon, rules)});
      return out;
    }
    StatusOr<std::vector<candidate>> cands = candidatesFor(
        *against, path, oneInput, false, [&](const verify::GrafanaFile& f) {
          // One query titled like one of the rules is enough for the file to count.
          for (const verify::GrafanaQuery& q : f.queries) {
            for (const alerts::AlertRule& r : rules) {
              if (q.title == r.Name) return true;
            }
          }
          return false;
        });
    if (!cands.ok()) return cands.status();
    for (const candidate& c : *cands) {
      const verify::GrafanaFile& f = *against->files[c.file];
      out.push_back({f.path, verify::PairMonitor(mon, rules, f, c.ownFile, path)});
    }
    // No Grafana file fits, so the rules are paired with an empty one under the --against path,
    // which keeps the input from dropping out unnoticed. A monitor without rules adds no group,
    // and verifyFile then returns a plain result for it.
    if (out.empty() && !rules.empty()) {
      verify::GrafanaFile none;
      none.path = against->root;
      out.push_back({against->root, verify::PairMonitor(mon, rules, none, false, path)});
    }
    return out;
  }
  // Whatever is not a monitor has to pass as a dashboard, or the input fails with the reason given
  // here.
  if (Status s = datadog::ExpectDashboard(doc->root()); !s.ok()) return s;
  StatusOr<datadog::Dashboard> dd = datadog::ReadDashboard(*doc);
  if (!dd.ok()) return dd.status().Wrap("parsing Datadog JSON");
  if (against == nullptr) {
    out.push_back({"", verify::DashboardTargets(*dd, catalog)});
    return out;
  }
  StatusOr<std::vector<candidate>> cands =
      candidatesFor(*against, path, oneInput, true,
                    [&](const verify::GrafanaFile& f) { return f.dashboardTitle == dd->Title; });
  if (!cands.ok()) return cands.status();
  for (const candidate& c : *cands) {
    const verify::GrafanaFile& f = *against->files[c.file];
    out.push_back({f.path, verify::PairDashboard(*dd, catalog, f, path)});
  }
  // As for monitors, an empty Grafana file stands in when none fits, here without any condition on
  // the dashboard's content.
  if (out.empty()) {
    verify::GrafanaFile none;
    none.path = against->root;
    out.push_back({against->root, verify::PairDashboard(*dd, catalog, none, path)});
  }
  return out;
}

FileResult checkTargets(const std::string& path, const std::string& againstPath,
                        const std::vector<verify::Target>& targets,
                        const translate::Catalog& catalog) {
  FileResult r;
  r.path = path;
  r.against = againstPath;
  // Only builds the tests. The checks stay inside r.tests until settle moves them out.
  r.tests = verify::BuildExprTests(targets, catalog);
  return r;
}

// r's checks with promtool's verdicts on its tests.
void settle(FileResult& r, StatusOr<std::map<size_t, verify::Failure>> failed) {
  // Takes the checks out before the tests are cleared, as the failure indexes refer to this list.
  // It has to wait until promtool is done, because the run reads r.tests through pointers.
  r.checks = std::move(r.tests.checks);
  r.tests = {};
  if (!failed.ok()) {
    r.status = failed.status().Wrap(r.path);
    return;
  }
  r.failed = std::move(*failed);
  // A check with an unchecked reason counts as unchecked even if a failure is listed for it. Of
  // five checks, one with a reason and another one failed, the counts are unchecked 1, differs 1,
  // verified 3.
  for (size_t i = 0; i < r.checks.size(); ++i) {
    if (!r.checks[i].unchecked.empty()) {
      ++r.unchecked;
    } else if (r.failed.contains(i)) {
      ++r.differs;
    } else {
      ++r.verified;
    }
  }
}

// The tests of one input, not yet run.
std::vector<FileResult> verifyFile(const std::string& path, const translate::Catalog& catalog,
                                   const againstSet* against, bool oneInput) {
  // Kept for the early returns and for an input without any group; the normal path builds its
  // results in checkTargets.
  FileResult r;
  r.path = path;
  StatusOr<std::string> content = ReadFile(path);
  if (!content.ok()) {
    r.status = content.status().Wrap(path + ": reading input");
    return {r};
  }
  StatusOr<targetGroups> groups = fileTargets(path, *content, catalog, against, oneInput);
  if (!groups.ok()) {
    r.status = groups.status().Wrap(path);
    return {r};
  }
  std::vector<FileResult> out;
  // Each Grafana file gets its own result, so one input can fill several rows of the report.
  for (const auto& [file, targets] : *groups) {
    out.push_back(checkTargets(path, file, targets, catalog));
  }
  // An input with nothing to check still gets a row, with all counts at 0.
  if (out.empty()) out.push_back(r);
  return out;
}

std::string label(const FileResult& r) {
  return r.against.empty() ? r.path : r.path + " against " + r.against;
}

const char* resultOf(const FileResult& r, size_t i) {
  // Asks in the same order as settle, so that the words agree with the counts.
  if (!r.checks[i].unchecked.empty()) return "unchecked";
  return r.failed.contains(i) ? "differs" : "verified";
}

std::string renderJSON(const std::vector<FileResult>& results) {
  json::Object o = json::Object::object();
  o["command"] = "verify";
  json::Object files = json::Object::array();
  size_t v = 0, d = 0, u = 0, failed = 0;
  for (const FileResult& r : results) {
    json::Object f = json::Object::object();
    f["input"] = r.path;
    // Present only with --against, so its absence means the translation itself was checked.
    if (!r.against.empty()) f["against"] = r.against;
    f["ok"] = r.status.ok();
    // A failed entry has an error but no counts and no checks, and adds only to failed_files.
    if (!r.status.ok()) {
      ++failed;
      f["error"] = r.status.message();
      files.push_back(std::move(f));
      continue;
    }
    v += r.verified;
    d += r.differs;
    u += r.unchecked;
    f["verified"] = r.verified;
    f["differs"] = r.differs;
    f["unchecked"] = r.unchecked;
    json::Object checks = json::Object::array();
    // The index is needed, not just the check, because r.failed is keyed by it.
    for (size_t i = 0; i < r.checks.size(); ++i) {
      const verify::Check& c = r.checks[i];
      json::Object j = json::Object::object();
      j["where"] = c.target.where;
      j["datadog"] = c.target.datadog;
      j["promql"] = c.target.promql;
      j["result"] = resultOf(r, i);
      if (!c.unchecked.empty()) j["reason"] = c.unchecked;
      // The input and the two values exist only for a check that differs.
      if (const auto it = r.failed.find(i); it != r.failed.end()) {
        j["input"] = c.input;
        j["datadog_value"] = it->second.expected;
        j["promql_value"] = it->second.got;
      }
      checks.push_back(std::move(j));
    }
    f["checks"] = std::move(checks);
    files.push_back(std::move(f));
  }
  // Counts results rather than inputs: one input checked against two Grafana files counts as 2.
  o["totals"] = json::Object{{"files", results.size()}, {"failed_files", failed},
                             {"verified", v},           {"differs", d},
                             {"unchecked", u}};
  o["files"] = std::move(files);
  return o.dump(2) + "\n";
}

std::string renderMarkdown(const std::vector<FileResult>& results) {
  std::string o = "# Verification report\n\n| file | verified | differs | unchecked |\n|---|---:|---:|---:|\n";
  // Filled during the single pass over the results and placed under their headings afterwards. An
  // empty string makes its section print None. instead of a bare table header.
  std::string differs, unchecked, failed;
  for (const FileResult& r : results) {
    if (!r.status.ok()) {
      o += "| " + mdCell(label(r)) + " | failed | | |\n";
      failed += "| " + mdCell(label(r)) + " | " + mdCell(r.status.message()) + " |\n";
      continue;
    }
    o += "| " + mdCell(label(r)) + " | " + std::to_string(r.verified) + " | " +
         std::to_string(r.differs) + " | " + std::to_string(r.unchecked) + " |\n";
    for (size_t i = 0; i < r.checks.size(); ++i) {
      const verify::Check& c = r.checks[i];
      // The four leading cells shared by the Differences and Unchecked tables; both headers below
      // must start with the same four columns.
      const std::string head = "| " + mdCell(label(r)) + " | " + mdCell(c.target.where) + " | `" +
                               mdCell(c.target.datadog) + "` | `" + mdCell(c.target.promql) + "` | ";
      // Verified checks get no row of their own and show up only in the counts.
      if (!c.unchecked.empty()) {
        unchecked += head + mdCell(c.unchecked) + " |\n";
      } else if (const auto it = r.failed.find(i); it != r.failed.end()) {
        differs += head + "`" + mdCell(c.input) + "` | " + mdCell(it->second.expected) + " | " +
                   mdCell(it->second.got) + " |\n";
      }
    }
  }
  o += "\n## Differences\n\n";
  o += differs.empty() ? "None.\n"
                       : "| file | where | Datadog | PromQL | input | Datadog value | PromQL value |\n"
                         "|---|---|---|---|---|---|---|\n" + differs;
  o += "\n## Unchecked\n\n";
  o += unchecked.empty() ? "None.\n"
                         : "| file | where | Datadog | PromQL | reason |\n|---|---|---|---|---|\n" +
                               unchecked;
  o += "\n## Failed files\n\n";
  o += failed.empty() ? "None.\n" : "| file | reason |\n|---|---|\n" + failed;
  return o;
}

std::string renderHTML(const std::vector<FileResult>& results) {
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Verification "
      "report</title><style>body{font:14px/1.4 system-ui,sans-serif;margin:2em;color:#1f2328}"
      "table{border-collapse:collapse;margin:.5em 0}td,th{padding:2px 10px;text-align:left;"
      "border-bottom:1px solid #eceff3;vertical-align:top}td.n{text-align:right}"
      "code{font-size:12px}.fail{color:#b42318}</style></head><body>\n"
      "<h1>Verification report</h1>\n<h2>Files</h2>\n<table id=\"files\"><tr><th>file</th>"
      "<th>verified</th><th>differs</th><th>unchecked</th></tr>";
  // There is no third list for failures here: a failed result shows its message in the Files
  // table.
  std::string differs, unchecked;
  for (const FileResult& r : results) {
    if (!r.status.ok()) {
      o += "<tr class=\"fail\"><td>" + htmlText(label(r)) + "</td><td colspan=\"3\">failed: " +
           htmlText(r.status.message()) + "</td></tr>";
      continue;
    }
    o += "<tr><td>" + htmlText(label(r)) + "</td><td class=\"n\">" + std::to_string(r.verified) +
         "</td><td class=\"n\">" + std::to_string(r.differs) + "</td><td class=\"n\">" +
         std::to_string(r.unchecked) + "</td></tr>";
    for (size_t i = 0; i < r.checks.size(); ++i) {
      const verify::Check& c = r.checks[i];
      // Four leading cells with the row left open; the branches below add the rest and close it.
      const std::string head = "<tr><td>" + htmlText(label(r)) + "</td><td>" +
                               htmlText(c.target.where) + "</td><td><code>" +
                               htmlText(c.target.datadog) + "</code></td><td><code>" +
                               htmlText(c.target.promql) + "</code></td>";
      // The reason is tested before the failure, as in settle, so a check lands in one table at
      // most.
      if (!c.unchecked.empty()) {
        unchecked += head + "<td>" + htmlText(c.unchecked) + "</td></tr>";
      } else if (const auto it = r.failed.find(i); it != r.failed.end()) {
        differs += head + "<td><code>" + htmlText(c.input) + "</code></td><td>" +
                   htmlText(it->second.expected) + "</td><td>" + htmlText(it->second.got) +
                   "</td></tr>";
      }
    }
  }
  o += "</table>\n<h2>Differences</h2>\n";
  // The table is closed within the same expression, so None. never leaves a stray tag behind.
  o += differs.empty() ? "<p>None.</p>\n"
                       : "<table id=\"differences\"><tr><th>file</th><th>where</th><th>Datadog</th>"
                         "<th>PromQL</th><th>input</th><th>Datadog value</th><th>PromQL value</th>"
                         "</tr>" + differs + "</table>\n";
  o += "<h2>Unchecked</h2>\n";
  o += unchecked.empty() ? "<p>None.</p>\n"
                         : "<table id=\"unchecked\"><tr><th>file</th><th>where</th><th>Datadog</th>"
                           "<th>PromQL</th><th>reason</th></tr>" + unchecked + "</table>\n";
  o += "</body></html>\n";
  return o;
}

std::string renderVerifyReport(const std::string& path, const std::vector<FileResult>& results) {
  if (path.ends_with(".md")) return renderMarkdown(results);
  if (path.ends_with(".html")) return renderHTML(results);
  // Only .json is left here, since runVerify lets checkReportPath refuse any other ending before
  // work starts.
  return renderJSON(results);
}

// Every input converted and checked, with up to jobs files at a time, and
// then the tests of all of them run together.
std::vector<FileResult> verifyAll(const std::vector<std::string>& paths,
                                  const translate::Catalog& catalog, const againstSet* against,
                                  const std::string& promtool, int jobs) {
  // One slot per input. Each thread writes only the slots of the indexes it drew, which needs no
  // lock and keeps the results in input order whichever thread ends first.
  std::vector<std::vector<FileResult>> perInput(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < paths.size(); i = next++) {
      // With a single input, a single --against file is taken as that input's own.
      perInput[i] = verifyFile(paths[i], catalog, against, paths.size() == 1);
    }
  };
  std::vector<std::thread> pool;
  // jobs must be at least 1, which runVerify checks; a negative value would turn into a huge count
  // in the cast. With 8 jobs and 3 inputs n is 3: two threads are started and the caller is the
  // third.
  const size_t n = std::min(static_cast<size_t>(jobs), paths.size());
  for (size_t i = 1; i < n; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  std::vector<FileResult> results;
  for (std::vector<FileResult>& rs : perInput) {
    for (FileResult& r : rs) results.push_back(std::move(r));
  }
  // All the tests at once: promtool's start and each of its groups cost
  // more than most files' tests.
  std::vector<FileResult*> toRun;
  // Entry i here belongs to toRun[i]. Both hold pointers into results, so results must not grow or
  // be reordered until the verdicts are settled.
  std::vector<const verify::TestFile*> tests;
  for (FileResult& r : results) {
    // Inputs that failed earlier have no tests to run and keep their error.
    if (!r.status.ok()) continue;
    toRun.push_back(&r);
    tests.push_back(&r.tests);
  }
  auto verdicts = runExprTestsTogether(tests, promtool, jobs);
  // The verdicts come in the order of tests. Every promtool run has ended by now, so settle may
  // clear the tests the pointers refer to.
  for (size_t i = 0; i < toRun.size(); ++i) settle(*toRun[i], std::move(verdicts[i]));
  return results;
}

// A line per file and every difference on out, each failure on err; the
// run's status.
Status printResults(const std::vector<FileResult>& results, std::ostream& out,
                    std::ostream& err) {
  size_t differs = 0, failed = 0;
  for (const FileResult& r : results) {
    // Failures go to err and the rest to out, so the two can be redirected apart.
    if (!r.status.ok()) {
      ++failed;
      err << "Error: " << r.status.message() << "\n";
      continue;
    }
    differs += r.differs;
    out << label(r) << "  verified=" << r.verified << " differs=" << r.differs
        << " unchecked=" << r.unchecked << "\n";
    // The map is ordered by check index, so differences print in the order of the checks.
    for (const auto& [i, f] : r.failed) {
      const verify::Check& c = r.checks[i];
      out << "  differs: " << c.target.where << "\n"
          << "    Datadog: " << c.target.datadog << "\n"
          << "    PromQL:  " << c.target.promql << "\n"
          << "    input:   " << c.input << "\n"
          << "    Datadog value: " << f.expected << "\n"
          << "    PromQL value:  " << f.got << "\n";
    }
  }
  out.flush();
  // Failed files outrank differences in the status: with 2 failed of 5 and 3 queries differing,
  // the message is about the 2 of 5. Unchecked queries alone do not fail the run.
  if (failed > 0) {
    return Status::Error(std::to_string(failed) + " of " + std::to_string(results.size()) +
                         " files could not be verified");
  }
  if (differs > 0) {
    return Status::Error(std::to_string(differs) + " translated queries differ from Datadog");
  }
  return Status();
}

}  // namespace

Status runVerify(const verifyFlags& flags, std::ostream& out, std::ostream& err) {
  // The flags are checked before promtool is looked up and any input is read, so a bad one ends
  // the run at once. verifyAll relies on jobs being at least 1.
  if (flags.jobs < 1) return Status::Error("--jobs must be at least 1");
  if (!flags.report.empty()) {
    Status s = checkReportPath(flags.report);
    if (!s.ok()) return s;
  }
  const std::string promtool = findPromtool();
  if (promtool.empty()) return Status::Error("verify needs promtool (Debian package prometheus)");
  StatusOr<std::vector<std::string>> paths = ExpandInputs(flags.inputs);
  if (!paths.ok()) return paths.status();
  if (paths->empty()) return Status::Error("no .json inputs found");
  // Lives until the end of the function because verifyAll gets a plain pointer to it, null when
  // --against is not given.
  std::optional<againstSet> against;
  if (!flags.against.empty()) {
    StatusOr<againstSet> set = readAgainst(flags.against);
    if (!set.ok()) return set.status();
    against = std::move(*set);
  }
  // The report path is held against everything the run reads, the inputs, the Grafana files and
  // the mappings, before the long work starts.
  if (!flags.report.empty()) {
    std::vector<std::string> read = *paths;
    if (against) {
      read.insert(read.end(), against->paths.begin(), against->paths.end());
    }
    RunFiles files{read, flags.mappings, nullptr, {{"--report", flags.report}}};
    Status s = checkOverwrites(files).run;
    if (!s.ok()) return s;
  }
  StatusOr<translate::Catalog> catalog = loadCatalog(flags.mappings);
  if (!catalog.ok()) return catalog.status();

  const std::vector<FileResult> results =
      verifyAll(*paths, *catalog, against ? &*against : nullptr, promtool, flags.jobs);
  // A report that cannot be written fails the run before its verdict.
  const Status verdict = printResults(results, out, err);
  // The verdict is held back until here, so the report is also written when files failed or
  // queries differ.
  if (!flags.report.empty()) {
    Status s = WriteFileAtomic(flags.report, renderVerifyReport(flags.report, results));
    if (!s.ok()) return s.Wrap("writing report");
  }
  return verdict;
}

}  // namespace dashlift::run
