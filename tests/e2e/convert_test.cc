// The convert command run as a user runs it: the real binary, real files.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

// The smallest board with a title and an explicit widget list. Tests that are about files and
// streams use it, so that every count in the summary is zero.
const char kEmptyDashboard[] = R"({"title": "Empty", "widgets": []})";

std::string Testdata(const std::string& name) {
  return SourceDir() + "/tests/e2e/testdata/" + name;
}

// The summary line as printed: the name padded to 50 columns.
std::string Summary(std::string name, const std::string& counts) {
  // Pads short names only, as resize would truncate a longer one. It counts bytes, so it fits
  // ASCII names alone.
  if (name.size() < 50) name.resize(50, ' ');
  return name + "  " + counts + "\n";
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Compares the whole output with a stored file, so any change in key order, spacing or escaping
// shows up here and needs the stored file updated too. The percentage is cut, not rounded: 2 of 3
// targets is 66.67 and prints as 66.
TEST(ConvertE2E, GoldenDashboardByteForByte) {
  TempDir dir;
  const std::string out = dir.File("dashboard_golden_grafana.json");
  RunResult r = RunDashlift({"convert", Testdata("dashboard_golden.json"), "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Summary("dashboard_golden_grafana.json",
                           "panels=7  targets=3  converted=2 (66%)  todos=1"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Slurp(out), Slurp(Testdata("dashboard_golden_grafana.json")));
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // Masking leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ConvertE2E, OutputIsNamedAfterTheInput) {
  TempDir dir;
  // Just the last extension is replaced, so "board.prod.json" keeps its inner dot and becomes
  // "board.prod_grafana.json".
  const std::string in = dir.Write("board.prod.json", kEmptyDashboard);
  RunResult r = RunDashlift({"convert", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Exists(dir.File("board.prod_grafana.json")));
  EXPECT_EQ(r.out, Summary("board.prod_grafana.json",
                           "panels=0  targets=0  converted=0 (0%)  todos=0"));
  // Without an extension the suffix is appended.
  const std::string bare = dir.Write("board", kEmptyDashboard);
  ASSERT_EQ(RunDashlift({"convert", bare}).exit_code, 0);
  EXPECT_TRUE(Exists(dir.File("board_grafana.json")));
}

TEST(ConvertE2E, EmptyDashboardIsComplete) {
  TempDir dir;
  // An object without any keys is a valid dashboard. The missing widget list gives null panels
  // rather than an empty array, a missing title gives an empty uid, and the Loki data source
  // variable is there even without log panels. A total of zero targets must print 0%, not divide
  // by zero.
  const std::string in = dir.Write("empty.json", "{}");
  RunResult r = RunDashlift({"convert", in, "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"panels\": null,\n"));
  EXPECT_TRUE(Has(r.out, "\"uid\": \"\",\n"));
  EXPECT_TRUE(Has(r.out, "\"name\": \"loki_datasource\""));
  EXPECT_TRUE(Has(r.err, "panels=0  targets=0  converted=0 (0%)  todos=0\n"));
}

TEST(ConvertE2E, StdoutGetsTheDocumentANewlineStderrTheSummary) {
  TempDir dir;
  const std::string in = dir.Write("board.json", kEmptyDashboard);
  RunResult r = RunDashlift({"convert", in, "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The summary goes to standard error so that standard output can be piped as pure JSON.
  EXPECT_EQ(r.err, Summary("-", "panels=0  targets=0  converted=0 (0%)  todos=0"));
  EXPECT_EQ(r.out.substr(0, 2), "{\n");
  // The last three characters show the closing brace at the start of its line and a single newline
  // after it.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n}\n");
  EXPECT_FALSE(Exists(dir.File("board_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("-")));
}

TEST(ConvertE2E, OneOutputFileForTwoInputsKeepsTheLast) {
  TempDir dir;
  const std::string a = dir.Write("a.json", R"({"title": "First"})");
  const std::string b = dir.Write("b.json", R"({"title": "Second"})");
  const std::string out = dir.File("out.json");
  // Both conversions run and each prints its own line, but the second write replaces the first, so
  // the title tells which one stayed.
  RunResult r = RunDashlift({"convert", a, b, "--output", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string line = Summary("out.json", "panels=0  targets=0  converted=0 (0%)  todos=0");
  EXPECT_EQ(r.out, line + line);
  EXPECT_TRUE(Has(Slurp(out), "\"title\": \"Second\""));
}

TEST(ConvertE2E, AFlagGivenTwiceTakesItsLastValue) {
  TempDir dir;
  const std::string in = dir.Write("a.json", kEmptyDashboard);
  RunResult r = RunDashlift({"convert", in, "-o", dir.File("first.json"), "-o",
                             dir.File("second.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The earlier value is dropped entirely: its file is not even created.
  EXPECT_FALSE(Exists(dir.File("first.json")));
  EXPECT_TRUE(Exists(dir.File("second.json")));
}

TEST(ConvertE2E, LongFileNamesArePrintedWhole) {
  TempDir dir;
  const std::string name(60, 'n');
  const std::string in = dir.Write(name + ".json", "{}");
  RunResult r = RunDashlift({"convert", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The name has 60 + 13 = 73 characters, past the 50 columns, so just the two separating spaces
  // follow it.
  EXPECT_EQ(r.out, name + "_grafana.json  panels=0  targets=0  converted=0 (0%)  todos=0\n");
  // Padding counts code points, not bytes.
  const std::string wide = "\xc3\xbc";  // ü, two bytes
  const std::string in2 = dir.Write(wide + ".json", "{}");
  r = RunDashlift({"convert", in2});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string shown = wide + "_grafana.json";  // 14 code points
  // Written out by hand because Summary pads by bytes: the name is 15 bytes but 14 code points, so
  // 36 spaces are expected where Summary would add 35.
  EXPECT_EQ(r.out, shown + std::string(50 - 14, ' ') +
                       "  panels=0  targets=0  converted=0 (0%)  todos=0\n");
}

// The valid input comes first on purpose. If files were read one at a time, its output would exist
// by the time the missing one was noticed.
TEST(ConvertE2E, AllInputsAreReadBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string a = dir.Write("a.json", kEmptyDashboard);
  const std::string missing = dir.File("missing.json");
  RunResult r = RunDashlift({"convert", a, missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "Error: " + missing + ": reading input: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "No such file or directory")) << r.err;
  EXPECT_TRUE(Has(r.err, "Usage:")) << r.err;
  EXPECT_FALSE(Exists(dir.File("a_grafana.json")));
}

// Reading is done for all inputs up front, but parsing goes one by one. The output before the bad
// file therefore stays, and the file after it is never reached. The convert-alerts command
// differs: there a parse error leaves no output at all.
TEST(ConvertE2E, ABadInputStopsTheRunAfterEarlierOutputs) {
  TempDir dir;
  const std::string a = dir.Write("a.json", kEmptyDashboard);
  const std::string bad = dir.Write("bad.json", "this is not json");
  const std::string c = dir.Write("c.json", kEmptyDashboard);
  RunResult r = RunDashlift({"convert", a, bad, c});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Summary("a_grafana.json", "panels=0  targets=0  converted=0 (0%)  todos=0"));
  EXPECT_TRUE(Exists(dir.File("a_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("bad_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("c_grafana.json")));
  EXPECT_TRUE(Has(r.err, "Error: " + bad + ": parsing Datadog JSON: ")) << r.err;
}

TEST(ConvertE2E, BadInputsGiveClearErrorsNeverACrash) {
  TempDir dir;
  fs::create_directory(dir.File("adir.json"));
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // Each case pairs an input with a piece of the message it must give. The first two nest 100000
  // levels deep, enough to exhaust the stack of a parser that recurses without a limit. Errors
  // about a wrong value name the path to the field, such as widgets.layout.x.
  const Case cases[] = {
      {"deep nesting", dir.Write("deep.json", std::string(100000, '[') + std::string(100000, ']')),
       "parsing Datadog JSON: "},
      {"deep objects",
       dir.Write("deepobj.json", [] {
         std::string s;
         // Each step opens one more object under the key "a"; the return adds a 1 as the innermost
         // value and closes them all.
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100000, '}');
       }()),
       "nested"},
      {"empty file", dir.Write("empty.json", ""), "parsing Datadog JSON: "},
      {"only blanks", dir.Write("blank.json", " \n"), "parsing Datadog JSON: "},
      {"directory", dir.File("adir.json"), "reading input: "},
      {"invalid UTF-8, not JSON", dir.Write("bin.json", "\xff\xfe{\x80}"), "parsing Datadog JSON: "},
      {"root array", dir.Write("arr.json", "[{}]"), "parsing Datadog JSON: "},
      {"wrong kind", dir.Write("kind.json", R"({"widgets": [{"definition": {"title": true}}]})"),
       "widgets.definition.title"},
      {"layout too large",
       dir.Write("big.json", R"({"widgets": [{"layout": {"x": 1e12}}]})"), "widgets.layout.x"},
  };
  for (const Case& c : cases) {
    RunResult r = RunDashlift({"convert", c.path, "-o", dir.File("out.json")});
    // A crash would not end with exit code 1, so this also tells a reported error from a killed
    // process.
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "Error: " + c.path + ": ")) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.want)) << c.name << "\n" << r.err;
    // All cases share one destination, so a file left by one of them would also show in those
    // after it.
    EXPECT_FALSE(Exists(dir.File("out.json"))) << c.name;
  }
}

// A dashboard of groups nested levels deep; each level costs three levels
// of JSON nesting.
std::string NestedGroups(int levels) {
  std::string text = R"({"widgets":)";
  // One step opens an array, a widget object and its definition object, which are the three
  // levels. Its last key stays open for the next step.
  for (int i = 0; i < levels; ++i) text += R"([{"definition":{"type":"group","widgets":)";
  // The innermost group gets an empty list, which adds one level of its own.
  text += "[]";
  for (int i = 0; i < levels; ++i) text += "}}]";
  return text + "}";
}

TEST(ConvertE2E, GroupsNestedAsDeepAsTheReaderAllows) {
  TempDir dir;
  // The total depth is the root object, three levels per group and the innermost array: 3332
  // groups make 1 + 9996 + 1 = 9998 and are accepted, while 3333 make 10001 and are refused.
  // Changing the nesting in NestedGroups shifts both numbers.
  RunResult r = RunDashlift({"convert", dir.Write("deep.json", NestedGroups(3332))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The spaces on both sides make the count match as a whole number, not as part of a longer one.
  EXPECT_TRUE(Has(r.out, "  panels=3332  ")) << r.out;
  // One level more is past the reader's limit.
  r = RunDashlift({"convert", dir.Write("deeper.json", NestedGroups(3333))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "nested")) << r.err;
}

TEST(ConvertE2E, InvalidUtf8InsideStringsIsAccepted) {
  TempDir dir;
  const std::string in = dir.Write("latin1.json", "{\"title\": \"Caf\xe9 <ops>\"}");
  RunResult r = RunDashlift({"convert", in, "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"title\": \"Caf\xef\xbf\xbd \\u003cops\\u003e\",\n")) << r.out;
  // The replacement character, the space and the opening bracket collapse into one hyphen, and the
  // closing bracket leaves none at the end.
  EXPECT_TRUE(Has(r.out, "\"uid\": \"caf-ops\",\n"));
}

TEST(ConvertE2E, WriteFailureIsReported) {
  TempDir dir;
  const std::string in = dir.Write("a.json", "{}");
  const std::string out = dir.File("no/such/dir/out.json");
  RunResult r = RunDashlift({"convert", in, "-o", out});
  EXPECT_EQ(r.exit_code, 1);
  // The message starts with the input, not the destination, so a run over several files shows
  // which one failed.
  EXPECT_TRUE(Has(r.err, "Error: " + in + ": writing output: ")) << r.err;
  // The summary line is printed just for an output that was really written.
  EXPECT_EQ(r.out, "");
}

TEST(ConvertE2E, NoArgumentsIsAnError) {
  RunResult r = RunDashlift({"convert"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: requires at least 1 arg(s), only received 0\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "convert <input.json> [<input2.json> ...] [flags]")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(ConvertE2E, VersionFlag) {
  for (const char* flag : {"--version", "-v"}) {
    RunResult r = RunDashlift({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    // The version is spelled out here, so this line has to change together with the program's.
    EXPECT_EQ(r.out, "dashlift version v0.2.2\n") << flag;
  }
}

TEST(ConvertE2E, HelpTexts) {
  RunResult r = RunDashlift({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Has(r.out,
                  "dashlift converts Datadog dashboard JSON exports to Grafana dashboard JSON.\n"
                  "Supports timeseries, stat, table, bargauge, heatmap, piechart, histogram, "
                  "logs, and text panels.\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Convert Datadog dashboard JSON to Grafana dashboard JSON")) << r.out;

  for (const char* flag : {"--help", "-h"}) {
    r = RunDashlift({"convert", flag});
    EXPECT_EQ(r.exit_code, 0);
    // The fragments are looked up one by one, so the column layout of the help may change freely.
    // The space after "--ai" keeps that entry from being satisfied by "--ai-provider" or
    // "--ai-key".
    for (const char* text : {
             "Convert Datadog dashboard JSON to Grafana dashboard JSON",
             "convert <input.json> [<input2.json> ...] [flags]",
             "-o, --output string",
             "Output file path (default: <input>_grafana.json). Use '-' for stdout.",
             "--ai ",
             "Use AI to fix TODO expressions (auto-detects provider from env vars)",
             "--ai-provider string",
             "AI provider: anthropic, openai, gemini (reads key from env if --ai-key not set)",
             "--ai-key string",
             "API key for the AI provider (overrides env var)",
         }) {
      EXPECT_TRUE(Has(r.out, text)) << text << "\n" << r.out;
    }
  }
}

TEST(ConvertE2E, BundledExampleConverts) {
  TempDir dir;
  RunResult r = RunDashlift(
      {"convert", SourceDir() + "/examples/dashboard.json", "-o", dir.File("example.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "example.json")) << r.out;
  EXPECT_TRUE(Has(r.out, "  panels=8  ")) << r.out;
}

// Every real export converts, except the one known to hold a value of the
// wrong kind.
TEST(ConvertE2E, CorpusDashboards) {
  const fs::path corpus = fs::path(CorpusDir()) / "dashboards";
  // The corpus is optional, so the test is skipped where it is not present.
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  TempDir dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    const std::string in = entry.path().string();
    // The destination lies in the scratch folder and is reused for each input, so nothing is
    // written into the corpus.
    const std::string out = dir.File("out_grafana.json");
    RunResult r = RunDashlift({"convert", in, "-o", out});
    // A known bad export is still run rather than passed over: it must fail with a parse error, so
    // the test notices if the converter starts to accept it.
    if (CorpusRejects(entry.path().filename().string())) {
      EXPECT_EQ(r.exit_code, 1) << in;
      EXPECT_TRUE(Has(r.err, "Error: " + in + ": parsing Datadog JSON: ")) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << in << "\n" << r.err;
    EXPECT_TRUE(Has(r.out, "out_grafana.json")) << in;
    EXPECT_TRUE(Has(Slurp(out), "\"schemaVersion\": 39")) << in;
  }
  // Guards against passing on a folder that holds no JSON files.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace dashlift::testing
