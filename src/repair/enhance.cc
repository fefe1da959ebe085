#include "repair/enhance.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <semaphore>
#include <thread>

#include "translate/validity.h"

namespace dashlift::repair {
namespace {

// Writes s to f in one piece: whatever f holds buffered goes first, so the
// line keeps its place among what was printed before it.
void WriteWhole(std::FILE* f, const std::string& s) {
  std::fflush(f);
  const int fd = fileno(f);
  if (fd < 0) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
    return;
  }
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Output of one run: warning lines and, on a terminal, the progress line.
class Reporter {
 public:
  Reporter(const EnhanceStreams& io, std::string provider, size_t total)
      : io_(io), prefix_("  ai [" + std::move(provider) + "]: "), total_(total),
        show_progress_(io.progress != nullptr && fileno(io.progress) >= 0 &&
                       isatty(fileno(io.progress))) {
    std::lock_guard<std::mutex> lock(mu_);
    Draw();
  }
  ~Reporter() {
    std::lock_guard<std::mutex> lock(mu_);
    Erase();
  }

  void Warn(const std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    Erase();
    WriteWhole(io_.warnings, prefix_ + error + "\n");
    Draw();
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    Draw();
  }

 private:
  void Draw() {
    if (!show_progress_) return;
    WriteWhole(io_.progress, "\r\033[Kai: " + std::to_string(done_) + "/" +
                                 std::to_string(total_) + " done");
  }
  void Erase() {
    if (show_progress_) WriteWhole(io_.progress, "\r\033[K");
  }

  const EnhanceStreams io_;
  const std::string prefix_;
  const size_t total_;
  const bool show_progress_;
  std::mutex mu_;
  size_t done_ = 0;
};

std::counting_semaphore<kMaxAICallsInFlight> g_inflight(kMaxAICallsInFlight);

// Runs every request once, at most kMaxAICallsInFlight at a time, and returns
// one slot per request: the usable answer, or empty. Returns only after
// every call has finished.
// langs[k] is the query language of reqs[k]: an answer that does not parse
// in it is dropped with a warning.
std::vector<std::string> runJobs(const ai::Context& ctx, const std::vector<ai::FixRequest>& reqs,
                                 const std::vector<translate::QueryLanguage>& langs,
                                 const ai::Provider& provider, const EnhanceStreams& io) {
  std::vector<std::string> fixed(reqs.size());
  std::mutex fixed_mu;
  std::atomic<size_t> next{0};
  Reporter report(io, provider.Name(), reqs.size());

  // A pool of workers taking job numbers in order bounds both the calls in
  // flight and the threads, however many TODOs a run has.
  auto worker = [&] {
    for (size_t k = next.fetch_add(1); k < reqs.size(); k = next.fetch_add(1)) {
      // Files converted side by side share one limit of calls in flight.
      g_inflight.acquire();
      auto answer = provider.FixQuery(ctx, reqs[k]);
      g_inflight.release();
      if (!answer.ok()) {
        report.Warn(answer.status().message());
      } else if (!answer->empty() && !translate::LooksLikeTodo(*answer)) {
        if (std::optional<std::string> problem = translate::QueryProblem(*answer, langs[k])) {
          report.Warn("answer for \"" + reqs[k].PanelTitle + "\" dropped: " + *problem);
        } else {
          std::lock_guard<std::mutex> lock(fixed_mu);
          fixed[k] = std::move(*answer);
        }
      }
      report.Done();
    }
  };

  const size_t n = std::min<size_t>(reqs.size(), kMaxAICallsInFlight);
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers; the ones running take every job
    }
  }
  if (pool.empty()) worker();
  for (auto& t : pool) t.join();
  return fixed;
}

// A formula TODO rests on another query's TODO: repairing that one is the fix.
// A formula that does not parse is input that tried to be PromQL; a model
// would only be asked to finish it.
// The request for one TODO, in the language of its back end.
ai::FixRequest request(std::string expr, std::string type, std::string title,
                       translate::QueryLanguage lang, const translate::LogsConfig* logs) {
  ai::FixRequest req{std::move(expr), std::move(type), std::move(title)};
  if (lang == translate::QueryLanguage::kLogQL) {
    req.Logs = true;
    const translate::LogsConfig cfg = logs != nullptr ? *logs : translate::DefaultLogsConfig();
    std::vector<std::string> labels;
    for (const auto& [from, label] : cfg.stream_labels) {
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    for (const std::string& l : labels) {
      req.StreamLabels += (req.StreamLabels.empty() ? "" : ", ") + l;
    }
  }
  return req;
}

bool repairable(const grafana::Target& t) {
  return t.Todo.has_value() && t.Todo->reason != translate::Reason::kFormula &&
         t.Todo->reason != translate::Reason::kFormulaSyntax;
}

}  // namespace

dashboards::Result EnhanceWithAI(const ai::Context& ctx, dashboards::Result result,
                                 const ai::Provider& provider, const EnhanceStreams& io,
                                 const translate::LogsConfig* logs) {
  struct Job {
    size_t panelIdx;
    size_t targetIdx;
  };
  std::vector<Job> jobs;
  std::vector<ai::FixRequest> reqs;
  std::vector<translate::QueryLanguage> langs;
  auto& panels = result.Dashboard.Panels;
  for (size_t p = 0; p < panels.size(); ++p) {
    for (size_t t = 0; t < panels[p].Targets.size(); ++t) {
      const grafana::Target& target = panels[p].Targets[t];
      if (!repairable(target)) continue;
      jobs.push_back({p, t});
      langs.push_back(translate::LanguageOf(target.Backend));
      reqs.push_back(request(target.Expr, panels[p].Type, panels[p].Title, langs.back(), logs));
    }
  }
  if (jobs.empty()) return result;

  const std::vector<std::string> fixed = runJobs(ctx, reqs, langs, provider, io);
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (fixed[k].empty()) continue;
    grafana::Target& target = panels[jobs[k].panelIdx].Targets[jobs[k].targetIdx];
    ++result.Converted;
    --result.TODOs;
    target.Expr = fixed[k];
    target.Todo.reset();
    target.Hide = false;
  }
  return result;
}

int EnhanceAlertsWithAI(const ai::Context& ctx, std::vector<AlertQuery>& rules,
                        const ai::Provider& provider, const EnhanceStreams& io,
                        const translate::LogsConfig* logs) {
  std::vector<size_t> jobs;
  std::vector<ai::FixRequest> reqs;
  std::vector<translate::QueryLanguage> langs;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].Todo || rules[i].Expr.empty()) continue;
    jobs.push_back(i);
    reqs.push_back(request(rules[i].Expr, "alert rule", rules[i].Name, rules[i].Language, logs));
    langs.push_back(rules[i].Language);
  }
  if (jobs.empty()) return 0;

  const std::vector<std::string> fixed = runJobs(ctx, reqs, langs, provider, io);
  int resolved = 0;
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (fixed[k].empty()) continue;
    rules[jobs[k]].Expr = fixed[k];
    rules[jobs[k]].Todo.reset();
    ++resolved;
  }
  return resolved;
}

}  // namespace dashlift::repair
