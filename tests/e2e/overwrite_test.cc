// No write of a run may land on a file the run reads: --report, -o or an
// input's own output on an input or a mapping file would destroy it (the
// damaged input then converts as an empty dashboard). Such runs are refused
// before anything is written, whatever link or spelling leads there.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

// Checks that a run refuses to write over a file it reads or over another of its own outputs. The
// two refusal tests share one pattern: Populate fills a fresh temporary directory, Snapshot
// records it, the binary runs there with relative names, and the exit code, the first line of the
// error and a second snapshot are compared with what the case expects. The last test covers -k,
// where one input fails and the other still converts, so it looks at single files instead of the
// whole directory.
const char kBoard[] = R"({"title": "b", "widgets": [
  {"definition": {"type": "timeseries", "title": "CPU",
                  "requests": [{"q": "avg:kubernetes.cpu.usage.total{*}"}]}}]})";
// A different title and no widgets, so b.json differs in content from a.json.
const char kOther[] = R"({"title": "other", "widgets": []})";
const char kMonitor[] = R"({"name": "m", "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.cpu.usage.total{*} > 1",
  "options": {"thresholds": {"critical": 1}}})";
const char kMapping[] = R"({"version": 1})";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// An error's own line, without the usage after it.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every file under dir with its content (links as "-> target").
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by relative path in a sorted map, so two snapshots compare with == whatever order the
  // directory is walked in.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Links are tested first because is_regular_file follows a link: a link to a file would
    // otherwise take the second branch and be read as that file.
    if (e.is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[rel] = Slurp(e.path().string());
    }
  }
  return files;
}

// a.json and b.json (dashboards), m.json (a monitor), map.json (a mapping
// file), and the links of a case.
void Populate(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& links) {
  // The four files come before the links because create_hard_link needs a target that already
  // exists.
  dir.Write("a.json", kBoard);
  dir.Write("b.json", kOther);
  dir.Write("m.json", kMonitor);
  dir.Write("map.json", kMapping);
  for (const auto& [link, target] : links) {
    // A link may sit deeper than the directory itself: prov/dashboards/a_grafana.json needs
    // prov/dashboards first. For a link at the top the parent exists and the call changes nothing.
    fs::create_directories(fs::path(dir.File(link)).parent_path());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (target.rfind("hard:", 0) == 0) {
      // "hard:a.json" loses its five-character prefix and becomes a.json. Both names are made full
      // paths, since a hard link is not resolved from the directory the link is in.
      fs::create_hard_link(dir.File(target.substr(5)), dir.File(link));
    } else {
      // A symbolic link stores its target as written and resolves it from the link's own
      // directory. That is why the case under prov/dashboards uses ../../a.json to climb back to
      // the input.
      fs::create_symlink(target, dir.File(link));
    }
  }
}

// One command line that has to be refused. The links are added to the four files of Populate, and
// the message has to equal the whole first line of standard error, so a change of wording in the
// binary needs a change here.
struct RefusedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target ("hard:x": a hard link)
  std::vector<std::string> args;
  std::string message;
};

// The report path reaches the same file in several ways: the same name, a ./ spelling, a symbolic
// link and a hard link. The hard link matters because resolving paths cannot reveal it; both names
// are equally real. Two cases pass -k and are still refused as a whole, since the report belongs
// to the run and not to one input.
TEST(OverwriteE2E, ReportOnAFileOfTheRunIsRefusedBeforeWriting) {
  const RefusedCase cases[] = {
      {"report on the input", {}, {"convert", "--report", "a.json", "a.json"},
       "Error: --report a.json would overwrite the input a.json"},
      {"report on a link to the input", {{"r.json", "a.json"}},
       {"convert", "--report", "r.json", "b.json", "a.json"},
       "Error: --report r.json would overwrite the input a.json"},
      {"report on a hard link to the input", {{"r.json", "hard:a.json"}},
       {"convert", "-k", "--report", "r.json", "a.json"},
       "Error: --report r.json would overwrite the input a.json"},
      {"report on the mapping file", {},
       {"convert", "--mapping", "map.json", "--report", "./map.json", "a.json"},
       "Error: --report ./map.json would overwrite the mapping file map.json"},
      {"report on an output", {}, {"convert", "--report", "a_grafana.json", "a.json", "b.json"},
       "Error: --report a_grafana.json is the same file as the output a_grafana.json of a.json"},
      {"report on the -o file", {}, {"convert", "-o", "out.json", "--report", "./out.json", "a.json"},
       "Error: -o out.json and --report ./out.json are the same file"},
      {"report on a monitor", {}, {"convert-alerts", "--report", "m.json", "m.json"},
       "Error: --report m.json would overwrite the input m.json"},
      {"report on a rule file", {}, {"convert-alerts", "-k", "--report", "m_grafana.json", "m.json"},
       "Error: --report m_grafana.json is the same file as the output m_grafana.json of m.json"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's links from changing the next.
    TempDir dir;
    Populate(dir, c.links);
    // Taken after Populate, so that the case's own links are part of the expected state.
    const auto before = Snapshot(dir.path());
    RunResult r = RunDashlift(c.args, {dir.path(), {}, {}, ""});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(FirstLine(r.err), c.message) << r.err;
    EXPECT_EQ(r.out, "");
    // Catches new files as well as damaged ones. With b.json listed before a.json, a check made
    // input by input would already have left b_grafana.json here.
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// Two message forms are expected. A path named with -o is reported as "-o X would overwrite",
// while an output name derived from an input is reported after that input, as in "a.json: output
// a_grafana.json". The derived names are tried for the default output, for provisioning and for
// each alert format, because each builds a different name.
TEST(OverwriteE2E, OutputOnAFileTheRunReadsIsRefusedBeforeWriting) {
  const RefusedCase cases[] = {
      {"-o on the input", {}, {"convert", "a.json", "-o", "a.json"},
       "Error: -o a.json would overwrite the input a.json"},
      {"-o on a later input, with -k", {}, {"convert", "-k", "b.json", "a.json", "-o", "./a.json"},
       "Error: -o ./a.json would overwrite the input a.json"},
      {"-o on the mapping file", {}, {"convert", "--mapping", "map.json", "a.json", "-o", "map.json"},
       "Error: -o map.json would overwrite the mapping file map.json"},
      {"default output a link to the input", {{"a_grafana.json", "a.json"}}, {"convert", "a.json"},
       "Error: a.json: output a_grafana.json would overwrite the input a.json"},
      {"default output a link to another input", {{"b_grafana.json", "a.json"}},
       {"convert", "-j", "2", "a.json", "b.json"},
       "Error: b.json: output b_grafana.json would overwrite the input a.json"},
      {"provisioning output a link to the input", {{"prov/dashboards/a_grafana.json", "../../a.json"}},
       {"convert", "--provisioning", "prov", "a.json"},
       "Error: a.json: output prov/dashboards/a_grafana.json would overwrite the input a.json"},
      {"alerts -o on the input", {}, {"convert-alerts", "m.json", "-o", "m.json"},
       "Error: -o m.json would overwrite the input m.json"},
      {"alerts default output a link to the input", {{"m_grafana.json", "m.json"}},
       {"convert-alerts", "m.json"},
       "Error: m.json: output m_grafana.json would overwrite the input m.json"},
      {"alert provisioning output a link to the input", {{"m_grafana.yaml", "m.json"}},
       {"convert-alerts", "--format", "provisioning", "m.json"},
       "Error: m.json: output m_grafana.yaml would overwrite the input m.json"},
      {"prometheus rules a link to the input", {{"m_prometheus.yaml", "m.json"}},
       {"convert-alerts", "--format", "prometheus", "m.json"},
       "Error: m.json: output m_prometheus.yaml would overwrite the input m.json"},
      {"mapping init -o on the input", {}, {"mapping", "init", "a.json", "m.json", "-o", "a.json"},
       "Error: -o a.json would overwrite the input a.json"},
      {"mapping init -o on a link to the input", {{"start.yaml", "m.json"}},
       {"mapping", "init", ".", "-o", "start.yaml"},
       "Error: -o start.yaml would overwrite the input ./m.json"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Populate(dir, c.links);
    const auto before = Snapshot(dir.path());
    RunResult r = RunDashlift(c.args, {dir.path(), {}, {}, ""});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(FirstLine(r.err), c.message) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// With -k only the input whose own output is a file of the run fails; the
// rest convert and the report lists it.
TEST(OverwriteE2E, KeepGoingFailsOnlyTheAffectedInput) {
  // One job and two jobs have to give the same result, since with two an input could be
  // overwritten while the other job is reading it.
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    // a.json's own output leads back to a.json, and m2.json's output leads to m.json, the other
    // monitor of the second run.
    Populate(dir, {{"a_grafana.json", "a.json"}, {"m2_grafana.json", "m.json"}});
    dir.Write("m2.json", kMonitor);
    RunResult r = RunDashlift({"convert", "-k", "-j", jobs, "--report", "r.json", "a.json", "b.json"},
                              {dir.path(), {}, {}, ""});
    // A partly successful run still exits with 1, although b.json is converted and the report is
    // written.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Has(r.err, "a.json: output a_grafana.json would overwrite the input a.json\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "Error: 1 of 2 inputs failed")) << r.err;
    EXPECT_EQ(Slurp(dir.File("a.json")), kBoard);
    EXPECT_TRUE(Has(Slurp(dir.File("b_grafana.json")), "\"panels\""));
    EXPECT_TRUE(Has(Slurp(dir.File("r.json")), "would overwrite the input a.json"));

    // Here the damage would hit another input: m2.json would write through its link onto m.json.
    // m2.json fails, and m.json still converts to m_grafana.json.
    RunResult a = RunDashlift({"convert-alerts", "-k", "-j", jobs, "m.json", "m2.json"},
                              {dir.path(), {}, {}, ""});
    EXPECT_EQ(a.exit_code, 1);
    EXPECT_TRUE(Has(a.err, "m2.json: output m2_grafana.json would overwrite the input m.json\n"))
        << a.err;
    EXPECT_EQ(Slurp(dir.File("m.json")), kMonitor);
    EXPECT_TRUE(Has(Slurp(dir.File("m_grafana.json")), "\"title\""));
  }
}

}  // namespace
}  // namespace dashlift::testing
