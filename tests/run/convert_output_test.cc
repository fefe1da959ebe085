/*
 * Checks how a run picks its output files, refuses to overwrite what it reads, and converts inputs
 * one by one. Output names come from resolveOutput, and the overwrite check is fed with the same
 * names the conversion would use. The conversion tests pass content as strings and collect
 * standard output in a string stream, while files that must exist live in a temporary directory.
 * Error texts are compared from their first character, because the path or step named there tells
 * the user which input failed.
 */
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "run/dashboard_job.h"
#include "run/output.h"
#include "support/process.h"

namespace dashlift::run {
namespace {

TEST(ResolveOutputTest, Table) {
  struct Case {
    const char* input;
    const char* output;
    const char* want;
  };
  // Only an extension in the last path element is cut, at its last dot: "board.prod.json" gives
  // "board.prod", while the dot in "dir.d/board" stays. A backslash separates elements too.
  // ".hidden" and "a/b.c/" leave an empty stem, so just "_grafana.json" is added. An explicit
  // output is used as it is, "-" included.
  const Case cases[] = {
      {"dash.json", "", "dash_grafana.json"},
      {"exports/board.prod.json", "", "exports/board.prod_grafana.json"},
      {"dir.d/board", "", "dir.d/board_grafana.json"},
      {"dir.d\\board", "", "dir.d\\board_grafana.json"},
      {"board", "", "board_grafana.json"},
      {"board.", "", "board_grafana.json"},
      {".hidden", "", "_grafana.json"},
      {"a/b.c/", "", "a/b.c/_grafana.json"},
      {"dash.json", "out.json", "out.json"},
      {"dash.json", "-", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveOutput(c.input, c.output), c.want) << c.input;
}

// A write on a file the run reads is found whatever the spelling; -o and
// --report are faults of the whole run, an input's own output only of it.
TEST(CheckOverwritesTest, RunAndInputFaults) {
  testing::TempDir dir;
  const std::string a = dir.Write("a.json", "{}");
  const std::string b = dir.Write("b.json", "{}");
  const std::string m = dir.Write("m.json", "{}");
  // The link target is relative to the link's own folder, so b.json's default output is really the
  // input a.json. Comparing path strings alone would miss it.
  std::filesystem::create_symlink("a.json", dir.File("b_grafana.json"));
  const std::vector<std::string> inputs = {a, b};
  const std::function<std::vector<std::string>(size_t)> defaults = [&](size_t i) {
    return std::vector<std::string>{resolveOutput(inputs[i], "")};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> runOutputs;
    bool perInput;
    std::string run;     // the run's fault, "" for none
    std::string second;  // b.json's fault
  };
  // Messages repeat each path as it was given, "./" included, although the comparison sees through
  // it. The outputs a_grafana.json and out.json do not exist yet, so two paths must be recognised
  // as one file without a file to look at.
  const Case cases[] = {
      {"default outputs", {}, true, "", "output " + dir.File("b_grafana.json") +
                                            " would overwrite the input " + a},
      {"report on the mapping file", {{"--report", dir.File("./m.json")}}, true,
       "--report " + dir.File("./m.json") + " would overwrite the mapping file " + m, ""},
      {"report on an output", {{"--report", dir.File("a_grafana.json")}}, true,
       "--report " + dir.File("a_grafana.json") + " is the same file as the output " +
           dir.File("a_grafana.json") + " of " + a,
       ""},
      {"report and -o, neither there yet",
       {{"-o", dir.File("out.json")}, {"--report", dir.File("./out.json")}}, false,
       "-o " + dir.File("out.json") + " and --report " + dir.File("./out.json") +
           " are the same file",
       ""},
      {"-o elsewhere", {{"-o", dir.File("all.json")}, {"--report", dir.File("r.md")}}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null function stands for a run without per-input outputs, as when -o names one file for
    // everything.
    RunFiles files{inputs, {m}, c.perInput ? defaults : nullptr, c.runOutputs};
    const OverwriteCheck got = checkOverwrites(files);
    EXPECT_EQ(got.run.ok() ? "" : got.run.message(), c.run);
    // A fault of the run settles the case; the per-input results are looked at only when the run
    // itself has none.
    if (!c.run.empty()) continue;
    ASSERT_EQ(got.inputs.size(), 2u);
    EXPECT_TRUE(got.inputs[0].ok()) << got.inputs[0].message();
    EXPECT_EQ(got.inputs[1].ok() ? "" : got.inputs[1].message(), c.second);
    // firstOverwrite turns the per-input results into one status and puts the input's path in
    // front of the fault.
    EXPECT_EQ(firstOverwrite(got, inputs).ok() ? "" : firstOverwrite(got, inputs).message(),
              c.second.empty() ? "" : b + ": " + c.second);
  }
}

TEST(SummaryLineTest, PaddingAndPercentage) {
  // The name is padded to 50 columns, here one character and 49 spaces, and two spaces follow.
  // Zero targets give 0% instead of a division by zero.
  EXPECT_EQ(summaryLine("-", 0, 0, 0, 0),
            "-" + std::string(49, ' ') + "  panels=0  targets=0  converted=0 (0%)  todos=0");
  // 2 of 3 is 66.67%, shown as 66: the percentage is cut, not rounded. A name of exactly 50 gets
  // no padding.
  EXPECT_EQ(summaryLine(std::string(50, 'x'), 4, 3, 2, 1),
            std::string(50, 'x') + "  panels=4  targets=3  converted=2 (66%)  todos=1");
  // A longer name is neither cut nor padded, so its columns just move to the right.
  EXPECT_EQ(summaryLine(std::string(51, 'x'), 1, 1, 1, 0),
            std::string(51, 'x') + "  panels=1  targets=1  converted=1 (100%)  todos=0");
  // Two bytes but one character: padding counts characters, so 49 spaces follow the two bytes.
  EXPECT_EQ(summaryLine("\xc3\xbc", 0, 0, 0, 0).find("  panels"), 2u + 49u);
  EXPECT_EQ(BaseName("a/b\\c.json"), "c.json");
  EXPECT_EQ(BaseName("plain"), "plain");
}

TEST(ConvertFileTest, StdoutAndErrors) {
  std::ostringstream out;
  // The content is passed in, so "in.json" need not exist; the name only serves the messages and
  // the default output.
  StatusOr<std::string> line = convertFile("in.json", "{}", "-", nullptr, translate::BuiltinCatalog(), out);
  ASSERT_TRUE(line.ok()) << line.status().message();
  EXPECT_EQ(out.str().substr(0, 2), "{\n");
  // The stream ends with the JSON itself: the summary line is returned to the caller, not mixed
  // into the converted dashboard.
  EXPECT_EQ(out.str().substr(out.str().size() - 2), "}\n");
  EXPECT_EQ(line->substr(0, 1), "-");

  std::ostringstream none;
  StatusOr<std::string> bad = convertFile("in.json", "[", "-", nullptr, translate::BuiltinCatalog(), none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("parsing Datadog JSON: ", 0), 0u);
  // A parse failure is found before anything is written, so standard output stays empty.
  EXPECT_EQ(none.str(), "");

  testing::TempDir dir;
  // The folder "missing" is never created, so opening the output fails even though the conversion
  // works.
  StatusOr<std::string> unwritable =
      convertFile("in.json", "{}", dir.File("missing/out.json"), nullptr, translate::BuiltinCatalog(), none);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.status().message().rfind("writing output: ", 0), 0u);
}

TEST(ConvertAllTest, StopsAtTheFirstFailureNamingTheInput) {
  testing::TempDir dir;
  // The bad input sits in the middle to show both sides: a.json is already converted and its
  // output stays, c.json is never reached.
  const std::vector<Input> inputs = {
      {dir.File("a.json"), "{}"}, {"b.json", "nope"}, {dir.File("c.json"), "{}"}};
  std::ostringstream out;
  Status s = convertAll(inputs, "", nullptr, translate::BuiltinCatalog(), out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("b.json: parsing Datadog JSON: ", 0), 0u) << s.message();
  EXPECT_TRUE(testing::Exists(dir.File("a_grafana.json")));
  EXPECT_FALSE(testing::Exists(dir.File("c_grafana.json")));
  // The summary shows the base name of the output, not its full path, and goes to the stream as
  // soon as that input is done.
  EXPECT_EQ(out.str().rfind("a_grafana.json ", 0), 0u);
}

TEST(ReadInputsTest, FirstFailureNamesThePath) {
  testing::TempDir dir;
  const std::string a = dir.Write("a.json", "{}");
  // One unreadable input fails the whole call, even though a.json before it can be read.
  StatusOr<std::vector<Input>> in = readInputs({a, dir.File("gone.json")});
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.status().message().rfind(dir.File("gone.json") + ": reading input: ", 0), 0u)
      << in.status().message();
  in = readInputs({a});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)[0].path, a);
  EXPECT_EQ((*in)[0].content, "{}");
}

// A run checks every input before converting any, but reads regular files
// only when it comes to them; what can only be read once is read now.
TEST(ProbeInputsTest, RegularFilesWaitStreamsAreReadFailuresNameTheFile) {
  testing::TempDir dir;
  const std::string a = dir.Write("a.json", "{}");
  // /dev/null stands for a stream: it is not a regular file, and reading it gives no bytes.
  StatusOr<std::vector<std::optional<std::string>>> probed = probeInputs({a, "/dev/null"});
  ASSERT_TRUE(probed.ok()) << probed.status().message();
  ASSERT_EQ(probed->size(), 2u);
  EXPECT_FALSE((*probed)[0].has_value());
  // An empty string, not an empty optional: the content was read and is empty, while the regular
  // file above has no value because it is still to be read.
  EXPECT_EQ((*probed)[1], std::optional<std::string>(""));

  const std::string missing = dir.File("missing.json");
  // A regular file is left unread here, but one that is not there already fails the probe, before
  // any conversion starts.
  probed = probeInputs({a, missing});
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.status().message().rfind(missing + ": reading input: ", 0), 0u)
      << probed.status().message();
  // 1 << 20 is 1048576 bytes, or 1 MiB, so this file is one byte over the limit passed below.
  const std::string big = dir.Write("big.json", std::string((1 << 20) + 1, ' '));
  probed = probeInputs({big}, 1 << 20);
  ASSERT_FALSE(probed.ok());
  EXPECT_NE(probed.status().message().find("1 MiB limit (raise it with --max-input-mib)"),
            std::string::npos);
}

}  // namespace
}  // namespace dashlift::run
