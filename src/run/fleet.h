// Running a conversion over many files: inputs in order, optionally several
// at a time (-j), optionally past failures (--keep-going), with a progress
// line on a terminal, and the outcome of each file for a migration report.
#ifndef DASHLIFT_RUN_FLEET_H_
#define DASHLIFT_RUN_FLEET_H_

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/status.h"
#include "run/stats.h"

namespace dashlift::run {

struct FleetOptions {
  bool keepGoing = false;
  int jobs = 1;
  // jobs above the cores this process may run on are cut to them, with a
  // note on err, unless forced (--force-jobs): more threads than cores only
  // take turns on them.
  bool forceJobs = false;
  // The cores to count on; 0: those the system gives this process.
  size_t cores = 0;
  // Nothing is written unless every file converts (convert-alerts).
  bool allOrNothing = false;
  // Every output goes to a file: a finished result holds no document, so
  // workers may run a whole batch ahead while the main thread syncs.
  bool toFiles = false;
  // Show "converting 12/345 …" on standard error (when it is a terminal).
  bool progress = false;
  // Called once the inputs are read (without keepGoing) or before the first
  // file (with it); a failure ends the run before anything is converted.
  std::function<Status()> ready;
  // Inputs larger than this are refused (--max-input-mib).
  size_t maxInputBytes = kDefaultMaxInputBytes;
  // Called once input i is converted or has failed, on the thread that
  // converted it (may be null).
  std::function<void(size_t i)> converted;
};

// One converted file, ready to be written.
struct Prepared {
  Status status;         // a failure: "<reason>", without the input name
  std::string dest;      // output path, or "-"
  std::string doc;       // the whole output document (empty once staged)
  std::optional<StagedFile> staged;  // doc already in a temporary beside dest
  std::string summary;   // the summary line, without newline
  std::vector<std::string> warnings;  // lines for standard error, before the summary
  FileStats stats;
};

// Converts input index (its path and whole content) into memory; called from
// several threads at once when jobs > 1, so it must share nothing mutable
// that is not made for it (DashboardUIDs is). It owns content, so a big
// input can go as soon as it is read into records.
using PrepareFunc =
    std::function<Prepared(size_t index, const std::string& path, std::string content)>;

// Converts every path with prepare and writes each result in input order
// (documents to their destination, "-" to out; its warnings to err, then
// the summary line to out, or to err when the document went to out).
// Without keepGoing every input is read first and the first failure
// ends the run as "<path>: <reason>"; with it each failure is printed to err
// as "<path>: <reason>" and the run ends with "N of M inputs failed".
// outcomes (may be null) receives one entry per input handled.
Status RunFleet(const std::vector<std::string>& paths, const FleetOptions& opts,
                const PrepareFunc& prepare, std::ostream& out, std::ostream& err,
                std::vector<FileOutcome>* outcomes);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_FLEET_H_
