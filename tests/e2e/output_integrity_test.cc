// What the conversions write is either complete or reported: a standard
// output that cannot be written, two inputs aiming at one file, long names,
// endless or huge inputs and exhausted memory all end in a clear error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace dashlift::testing {
namespace {

const char kBoard[] = R"({"title": "b", "widgets": [
  {"definition": {"type": "timeseries", "title": "CPU",
                  "requests": [{"q": "avg:kubernetes.cpu.usage.total{*}"}]}}]})";
const char kMonitor[] = R"({"name": "m", "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.cpu.usage.total{*} > 1",
  "options": {"thresholds": {"critical": 1}}})";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The binary run by the shell, so its standard output can be redirected.
RunResult Shell(const std::string& script) {
  return Run("/bin/sh", {"-c", script}, {"", {{"DASHLIFT", DashliftBin()}}, {}, ""});
}

TEST(OutputIntegrityE2E, FailedWritesToStandardOutputAreErrors) {
  TempDir dir;
  const std::string board = dir.Write("b.json", kBoard);
  const std::string mon = dir.Write("m.json", kMonitor);
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"convert to a full device", "\"$DASHLIFT\" convert -o - '" + board + "' >/dev/full"},
      {"convert to a closed stdout", "\"$DASHLIFT\" convert -o - '" + board + "' >&-"},
      {"summary to a closed stdout", "\"$DASHLIFT\" convert '" + board + "' >&-"},
      {"alerts to a full device", "\"$DASHLIFT\" convert-alerts -o - '" + mon + "' >/dev/full"},
      {"version to a full device", "\"$DASHLIFT\" --version >/dev/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Shell(c.script);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Has(r.err, "Error: writing standard output: ")) << r.err;
  }
  // A closed standard output must not let a file take its place.
  EXPECT_TRUE(Has(Slurp(dir.File("b_grafana.json")), "\"panels\""));
}

TEST(OutputIntegrityE2E, TwoInputsForOneOutputAreRefusedBeforeWriting) {
  TempDir dir;
  dir.Write("a.json", kBoard);
  dir.Write("a.txt", kBoard);
  dir.Write("m.json", kMonitor);
  dir.Write("m.yaml", kMonitor);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"convert", "a.json", "a.txt"}, "a.json and a.txt would both write a_grafana.json"},
      {{"convert", "a.json", "./a.json"}, "a.json and ./a.json would both write"},
      {{"convert-alerts", "m.json", "m.yaml"}, "m.json and m.yaml would both write m_grafana.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = RunDashlift(c.args, {dir.path(), {}, {}, ""});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(dir.File("a_grafana.json")));
    EXPECT_FALSE(Exists(dir.File("m_grafana.json")));
  }

  // One output named with -o takes every input in turn, as documented.
  RunResult one = RunDashlift({"convert-alerts", "m.json", "m.yaml", "-o", "one.json"},
                              {dir.path(), {}, {}, ""});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  RunResult both = RunDashlift({"convert", "a.json", "a.txt", "-o", "one_board.json"},
                               {dir.path(), {}, {}, ""});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_TRUE(Exists(dir.File("one.json")));
  EXPECT_TRUE(Exists(dir.File("one_board.json")));
}

TEST(OutputIntegrityE2E, LongInputNamesStillConvert) {
  TempDir dir;
  // 235 + "_grafana.json" is 248 bytes, close to the 255-byte name limit.
  const std::string stem(235, 'x');
  RunResult r = RunDashlift({"convert", dir.Write(stem + ".json", kBoard)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Exists(dir.File(stem + "_grafana.json")));
  RunResult a = RunDashlift({"convert-alerts", dir.Write(stem + ".mon", kMonitor)});
  ASSERT_EQ(a.exit_code, 0) << a.err;
}

TEST(OutputIntegrityE2E, OversizedAndEndlessInputsAreRefused) {
  TempDir dir;
  RunResult zero = RunDashlift({"convert", "/dev/zero"});
  EXPECT_EQ(zero.exit_code, 1);
  EXPECT_TRUE(Has(zero.err, "Error: /dev/zero: reading input: read /dev/zero: larger than the "
                            "256 MiB limit (raise it with --max-input-mib)"))
      << zero.err;

  // Two MiB of white space around a board: refused at 1 MiB, read at 3.
  const std::string big = dir.Write("big.json", std::string(2 << 20, ' ') + kBoard);
  RunResult capped = RunDashlift({"convert", "--max-input-mib", "1", big});
  EXPECT_EQ(capped.exit_code, 1);
  EXPECT_TRUE(Has(capped.err, "larger than the 1 MiB limit")) << capped.err;
  EXPECT_FALSE(Exists(dir.File("big_grafana.json")));
  RunResult raised = RunDashlift({"convert", "--max-input-mib", "3", big});
  EXPECT_EQ(raised.exit_code, 0) << raised.err;
  RunResult alerts = RunDashlift({"convert-alerts", "--max-input-mib", "1",
                                  dir.Write("big.mon", std::string(2 << 20, ' ') + kMonitor)});
  EXPECT_EQ(alerts.exit_code, 1);
  EXPECT_TRUE(Has(alerts.err, "larger than the 1 MiB limit")) << alerts.err;
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(OutputIntegrityE2E, RunningOutOfMemoryIsReported) {
  // A 300 MiB address space cannot hold /dev/zero read up to 1 GiB.
  RunResult r = Shell("ulimit -v 307200 && exec \"$DASHLIFT\" convert --max-input-mib 1024 "
                      "/dev/zero");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: out of memory")) << r.err;
}
#endif

// libcurl is loaded only by the commands that talk to a server: without it
// (hidden here in a mount namespace of the test's own), a conversion runs as
// ever and audit says what is missing.
TEST(OutputIntegrityE2E, WithoutLibcurlConversionsRunAndServerCommandsSaySo) {
  TempDir dir;
  const std::string board = dir.Write("b.json", kBoard);
  RunResult r = Shell(
      "lib=$(ldconfig -p | awk '/libcurl\\.so\\.4 /{print $NF; exit}'); "
      "[ -n \"$lib\" ] && unshare -m true 2>/dev/null || exit 77; "
      "exec unshare -m sh -c 'mount --bind /dev/null \"$(readlink -f \"$1\")\" || exit 77; "
      "\"$DASHLIFT\" convert -o - \"$2\" || exit 3; "
      "\"$DASHLIFT\" audit --grafana http://127.0.0.1:9 --mimir http://127.0.0.1:9 --deadline 2' "
      "sh \"$lib\" \"" + board + "\"");
  if (r.exit_code == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Has(r.out, "\"panels\"")) << r.out;
  EXPECT_TRUE(Has(r.err, "cannot load libcurl.so.4 (install libcurl4)")) << r.err;
}

}  // namespace
}  // namespace dashlift::testing
