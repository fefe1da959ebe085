#include "run/fleet.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "run/fleet_parts.h"

namespace dashlift::run {
namespace {

// The processors this process may run on (its affinity mask, which
// taskset and cgroup cpusets narrow), at least 1.
size_t AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The threads a run gets: -j, no more than inputs, and no more than cores
// unless forced (with a note on err).
size_t JobsFor(const FleetOptions& opts, size_t n, std::ostream& err) {
  size_t jobs = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(opts.jobs), n));
  const size_t cores = opts.cores > 0 ? opts.cores : AvailableCores();
  if (jobs > cores && !opts.forceJobs) {
    const bool one = cores == 1;
    err << "-j " << opts.jobs << ": only " << cores << (one ? " core" : " cores")
        << " here, converting " << cores << (one ? " file" : " files")
        << " at a time (--force-jobs runs " << opts.jobs << ")\n";
    err.flush();
    jobs = cores;
  }
  return jobs;
}

}  // namespace

Status RunFleet(const std::vector<std::string>& paths, const FleetOptions& opts,
                const PrepareFunc& prepare, std::ostream& out, std::ostream& err,
                std::vector<FileOutcome>* outcomes) {
  const size_t n = paths.size();
  FleetReader reader(paths, opts.maxInputBytes);
  // Without --keep-going a missing file stops the run before anything is
  // converted, as it always has.
  if (!opts.keepGoing) {
    if (Status s = reader.Probe(); !s.ok()) return s;
  }
  if (opts.ready) {
    if (Status s = opts.ready(); !s.ok()) return s;
  }
  // The document goes to a temporary file where it was made (in parallel
  // with -j); only the sync and the renames wait for input order. Held
  // results (allOrNothing) are staged at the end.
  auto work = [&](size_t i) -> Prepared {
    Prepared p = reader.Read(i, prepare);
    if (opts.converted) opts.converted(i);
    if (p.status.ok() && p.dest != "-" && !opts.allOrNothing && !p.staged.has_value()) Stage(p);
    return p;
  };
  const size_t jobs = JobsFor(opts, n, err);
  // Results held in memory (documents for standard output, allOrNothing)
  // bound how far workers may run ahead; staged ones cost a file name each.
  const size_t ahead = opts.toFiles && !opts.allOrNothing ? kBatchFiles : 0;
  FleetWorkers workers(n, jobs, jobs * 2 + 2 + ahead, work);
  FleetCommitter committer(paths, opts, out, err, outcomes);
  for (size_t i = 0; i < n && !committer.stopped(); ++i) {
    committer.Take(i, workers.Next(i, ahead > 0 ? kBatchFiles : 0));
  }
  committer.Flush();
  workers.Stop();
  return committer.Finish();
}

}  // namespace dashlift::run
