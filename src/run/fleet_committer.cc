#include "base/console.h"
#include "base/files.h"
#include "base/progress_line.h"
#include "base/strings.h"
#include "run/fleet_parts.h"

namespace dashlift::run {
namespace {

// Fewer files than this finish before a progress line would be read.
constexpr size_t kProgressMinFiles = 6;

}  // namespace

// "converting 12/345 …" on standard error, while it is a terminal.
class FleetCommitter::Progress {
 public:
  Progress(bool wanted, size_t total) : line_(wanted && total >= kProgressMinFiles), total_(total) {}

  void Show(size_t done) {
    if (!line_.On()) return;
    line_.Show("converting " + GroupDigits(static_cast<int64_t>(done)) + "/" +
               GroupDigits(static_cast<int64_t>(total_)) + " \xE2\x80\xA6");
  }
  void Clear() { line_.Clear(); }

 private:
  ProgressLine line_;
  size_t total_;
};

void Stage(Prepared& p) {
  StatusOr<StagedFile> f = StageFile(p.dest, p.doc);
  if (f.ok()) {
    p.staged = std::move(f).value();
    std::string().swap(p.doc);
  } else {
    p.status = f.status().Wrap("writing output");
  }
}

FleetCommitter::FleetCommitter(const std::vector<std::string>& paths, const FleetOptions& opts,
                               std::ostream& out, std::ostream& err,
                               std::vector<FileOutcome>* outcomes)
    : paths_(paths),
      opts_(opts),
      out_(out),
      err_(err),
      outcomes_(outcomes),
      progress_(std::make_unique<Progress>(opts.progress, paths.size())) {}

FleetCommitter::~FleetCommitter() = default;

void FleetCommitter::Take(size_t i, Prepared p) {
  p.doc.shrink_to_fit();
  if (p.status.ok() && opts_.allOrNothing) {
    held_.emplace_back(i, std::move(p));
    progress_->Show(i + 1);
    return;
  }
  Place(i, std::move(p));
  if (stopped_.ok()) progress_->Show(i + 1);
}

// The end of one input, once its output is in place (or failed): its
// summary line, or its error.
void FleetCommitter::Settle(size_t i, const Prepared& p) {
  progress_->Clear();
  if (outcomes_ != nullptr) {
    const std::string output = p.status.ok() ? BaseName(p.dest) : std::string();
    outcomes_->push_back(FileOutcome{paths_[i], output, p.status, p.stats});
  }
  if (!p.status.ok()) {
    if (!opts_.keepGoing) {
      stopped_ = p.status.Wrap(paths_[i]);
      return;
    }
    ++failed_;
    err_ << paths_[i] << ": " << p.status.message() << "\n";
    err_.flush();
    return;
  }
  for (const std::string& w : p.warnings) err_ << w << "\n";
  if (!p.warnings.empty()) err_.flush();
  // Standard output holds the document alone, so that it parses.
  if (p.dest == "-") {
    WriteDocument(out_, p.doc);
    out_ << "\n";
    out_.flush();
    err_ << p.summary << "\n";
    err_.flush();
    return;
  }
  out_ << p.summary << "\n";
}

void FleetCommitter::Flush() {
  std::vector<StagedFile> files;
  files.reserve(batch_.size());
  for (auto& [i, p] : batch_) files.push_back(*p.staged);
  const std::vector<Status> written = CommitStaged(files);
  for (size_t k = 0; k < batch_.size(); ++k) {
    auto& [i, p] = batch_[k];
    if (!stopped_.ok()) {
      // A failure above ends the run: what follows it is not put in place.
      DiscardStaged(files[k]);
      continue;
    }
    if (!written[k].ok()) {
      // Already renamed or removed by CommitStaged.
      p.status = written[k].Wrap("writing output");
    }
    Settle(i, p);
  }
  out_.flush();
  batch_.clear();
}

void FleetCommitter::Place(size_t i, Prepared p) {
  if (p.status.ok() && p.staged.has_value()) {
    batch_.emplace_back(i, std::move(p));
    if (batch_.size() >= kBatchFiles) Flush();
    return;
  }
  // Anything not staged (a failure, standard output) keeps its place
  // after what came before it.
  Flush();
  if (!stopped_.ok()) return;
  Settle(i, p);
  out_.flush();
}

Status FleetCommitter::Finish() {
  if (!stopped_.ok()) {
    progress_->Clear();
    return stopped_;
  }
  for (auto& [i, p] : held_) {
    if (p.dest != "-") Stage(p);
    Place(i, std::move(p));
    if (!stopped_.ok()) break;
  }
  Flush();
  progress_->Clear();
  if (!stopped_.ok()) return stopped_;
  if (failed_ > 0) {
    return Status::Error(GroupDigits(static_cast<int64_t>(failed_)) + " of " +
                         GroupDigits(static_cast<int64_t>(paths_.size())) + " inputs failed");
  }
  return Status();
}

}  // namespace dashlift::run
