/*
 * Turns Datadog dashboard exports into Grafana dashboard JSON, and can lay a batch of them out as
 * a provisioning folder. An export passes through readExport and convertRecords, which parse it,
 * convert it, repair it when there is an AI provider and settle its UID. The result ends up whole
 * in Prepared::doc or, by way of stageDashboard, in a staged file. convertInOrder runs convertFile
 * over the inputs one by one, sharing one DashboardUIDs between them. Large values are moved on or
 * dropped once the next form exists, so the order of the steps matters.
 */
#include "run/dashboard_job.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/console.h"
#include "base/files.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "run/ai_verify.h"
#include "run/dashboard_uids.h"
#include "run/output.h"
#include "dashboards/convert.h"
#include "datadog/dashboard.h"
#include "datadog/document_kind.h"
#include "deploy/provisioning.h"
#include "deploy/push.h"
#include "json/tree.h"
#include "json/writer.h"
#include "repair/enhance.h"
#include "translate/outcome.h"

namespace dashlift::run {
namespace {

constexpr size_t kSummaryNameWidth = 50;

}  // namespace

Status readingInput(const Status& cause) {
  // The kind is tested after the wrap, so the hint depends on Wrap keeping the kind of its cause.
  Status s = cause.Wrap("reading input");
  if (s.kind() == StatusKind::kTooLarge) {
    s = Status::Error(s.message() + " (raise it with --max-input-mib)");
  }
  return s;
}

StatusOr<std::vector<Input>> readInputs(const std::vector<std::string>& paths,
                                        size_t maxBytes) {
  std::vector<Input> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) {
    StatusOr<std::string> content = ReadFile(path, maxBytes);
    if (!content.ok()) return readingInput(content.status()).Wrap(path);
    inputs.push_back(Input{path, std::move(content).value()});
  }
  return inputs;
}

// The result has one entry per path, at the same index. An entry without a value means a regular
// file still to be read, while an empty string means an input that was read and held nothing.
StatusOr<std::vector<std::optional<std::string>>> probeInputs(
    const std::vector<std::string>& paths, size_t maxBytes) {
  std::vector<std::optional<std::string>> early(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    StatusOr<bool> regular = ProbeFile(paths[i], maxBytes);
    if (!regular.ok()) return readingInput(regular.status()).Wrap(paths[i]);
    if (*regular) continue;
    // A pipe gives its bytes only once, so what is read here has to be kept for the conversion.
    StatusOr<std::string> content = ReadFile(paths[i], maxBytes);
    if (!content.ok()) return readingInput(content.status()).Wrap(paths[i]);
    early[i] = std::move(content).value();
  }
  return early;
}

std::string summaryLine(const std::string& name, int64_t panels, int64_t total,
                        int64_t converted, int64_t todos) {
  // Multiplying first keeps the integer division useful: 2 converted of 3 gives 200 / 3 = 66,
  // where 2 / 3 would already be 0. The test on total avoids a division by zero for a dashboard
  // without targets.
  const int64_t pct = total < 1 ? 0 : converted * 100 / total;
  return PadRight(name, kSummaryNameWidth) + "  panels=" + std::to_string(panels) +
         "  targets=" + std::to_string(total) + "  converted=" + std::to_string(converted) +
         " (" + std::to_string(pct) + "%)  todos=" + std::to_string(todos);
}

// The totals are taken over from the result, while the breakdowns are counted here by walking the
// panels and their targets.
FileStats dashboardStats(const dashboards::Result& r) {
  FileStats st;
  st.panels = static_cast<int64_t>(r.Dashboard.Panels.size());
  st.targets = r.TotalTargets;
  st.converted = r.Converted;
  st.todos = r.TODOs;
  for (const grafana::Panel& p : r.Dashboard.Panels) {
    // An unsupported widget whose type is empty still has to show up in the report, so it is
    // counted under a label of its own.
    if (p.Unsupported) ++st.unsupported[p.Unsupported->empty() ? "(no type)" : *p.Unsupported];
    for (const grafana::Target& t : p.Targets) {
      if (!t.Todo) continue;
      // A metric blocks every target that rests on it, a formula's too.
      const translate::Todo& root = t.Todo->Root();
      if (root.reason == translate::Reason::kNoMapping) {
        ++st.reasons["no mapping"];
        ++st.unmapped[root.detail];
        continue;
      }
      ++st.reasons[t.Todo->Kind()];
    }
  }
  return st;
}

namespace {

// The records of one export, or why there are none: not JSON, not a
// Datadog dashboard, or not a valid one. The document goes on return.
StatusOr<datadog::Dashboard> readExport(StatusOr<json::Tree> doc) {
  if (!doc.ok()) return doc.status().Wrap("parsing Datadog JSON");
  // The kind of document is checked before its records are read, so a monitor export is reported
  // as such and not as a malformed dashboard. This message goes out without the parsing prefix.
  if (Status s = datadog::ExpectDashboard(doc->root()); !s.ok()) return s;
  StatusOr<datadog::Dashboard> dd = datadog::ReadDashboard(*doc);
  if (!dd.ok()) return dd.status().Wrap("parsing Datadog JSON");
  return dd;
}

// Parsed records to a converted (and, with a provider, repaired) dashboard
// with its UID settled, or the failure in p. The records go when this
// returns: a big dashboard never has its input, records and output all in
// memory.
bool convertRecords(StatusOr<datadog::Dashboard> dd, const ai::ProviderPtr& provider,
                    const translate::Catalog& catalog, const ClaimUID& claim,
                    const std::string& dest, Prepared* p, dashboards::Result* result) {
  // An export that could not be read returns before ask is called. Whoever shares the UIDs must
  // then pass for this input, or later ones would wait for it.
  if (!dd.ok()) {
    p->status = dd.status();
    return false;
  }
  // The UID comes from the title alone, so it is asked for before the
  // conversion: with -j, a worker then waits at most for earlier inputs to
  // be read, never for them to be converted, and rarely at all.
  std::string uid = dashboards::slugify(dd->Title);
  // Title and ID are read from the records here because Convert takes them over by move further
  // down.
  if (claim.ask) claim.ask(uid, dd->ID);
  // The Datadog side of each target, for checking the AI's answers.
  std::vector<verify::PanelQuery> queries;
  // This too must come before Convert, which consumes the records. Without a provider the list
  // stays empty and is not used.
  if (provider != nullptr) queries = verify::DashboardQueries(*dd, catalog);
  *result = dashboards::Convert(std::move(*dd), catalog);
  if (provider != nullptr && result->TODOs > 0) {
    // Standard output holds the document alone.
    repair::EnhanceStreams io;
    if (dest == "-") io.warnings = MessagesStderr();
    // The open targets are noted before EnhanceWithAI takes the result, so that
    // dropDifferingAnswers can tell which ones the AI filled in and check those against the
    // Datadog queries.
    const std::vector<todoTarget> before = todoTargets(*result);
    *result = repair::EnhanceWithAI(ai::Context::Background(), std::move(*result), *provider, io,
                                    catalog.logs ? &*catalog.logs : nullptr);
    dropDifferingAnswers(queries, before, catalog, provider->Name(), io.warnings, result);
  }
  std::string warning;
  // With DashboardUIDs behind it, settle may block until every earlier input has asked or passed.
  // Without a settle function the slug of the title stays the UID.
  if (claim.settle) uid = claim.settle(&warning);
  result->Dashboard.UID = std::move(uid);
  if (!warning.empty()) p->warnings.push_back(std::move(warning));
  return true;
}

// Called once the document has been serialised, so a failed Prepared carries no destination,
// figures or summary. The figures are those after any AI repair.
void describe(const dashboards::Result& result, const std::string& dest, Prepared* p) {
  p->dest = dest;
  p->stats = dashboardStats(result);
  p->summary = summaryLine(BaseName(dest), p->stats.panels, result.TotalTargets,
                           result.Converted, result.TODOs);
}

}  // namespace

// A failure at any step is left in the status of the returned value; callers must test that before
// using doc or dest.
Prepared prepareDashboard(const std::string& inputPath, std::string_view raw,
                          const std::string& outputPath, const ai::ProviderPtr& provider,
                          const translate::Catalog& catalog, const ClaimUID& claim) {
  Prepared p;
  dashboards::Result result;
  // The parse tree goes with this statement, before the conversion.
  StatusOr<datadog::Dashboard> dd = readExport(json::ParseTree(raw));
  if (!convertRecords(std::move(dd), provider, catalog, claim,
                      resolveOutput(inputPath, outputPath), &p, &result)) {
    return p;
  }
  StatusOr<std::string> doc = grafana::WriteDashboard(result.Dashboard);
  if (!doc.ok()) {
    p.status = doc.status().Wrap("serialising Grafana JSON");
    return p;
  }
  p.doc = std::move(doc).value();
  describe(result, resolveOutput(inputPath, outputPath), &p);
  return p;
}

Prepared stageDashboard(const std::string& inputPath, std::string raw,
                        const std::string& outputPath, const ai::ProviderPtr& provider,
                        const translate::Catalog& catalog, const ClaimUID& claim) {
  const std::string dest = resolveOutput(inputPath, outputPath);
  // Secrets are redacted from whole texts only.
  if (dest == "-" || HasSecrets()) {
    return prepareDashboard(inputPath, raw, outputPath, provider, catalog, claim);
  }
  Prepared p;
  dashboards::Result result;
  StatusOr<json::Tree> doc = json::ParseTree(raw);
  // Swapping with an empty temporary gives the buffer back at once, whereas clear() may keep its
  // capacity. Input text and records are thus not held together.
  std::string().swap(raw);
  // The parse tree goes with this statement, before the conversion.
  StatusOr<datadog::Dashboard> dd = readExport(std::move(doc));
  if (!convertRecords(std::move(dd), provider, catalog, claim, dest, &p, &result)) {
    return p;
  }
  // The staged file is opened only after the conversion has succeeded, so an export that cannot be
  // converted creates none.
  StatusOr<StagedWriter> w = StagedWriter::Open(dest);
  if (!w.ok()) {
    p.status = w.status().Wrap("writing output");
    return p;
  }
  // WriteDashboard returns one status for two kinds of failure. This flag holds the outcome of the
  // last Append and so tells a failed write from a document that could not be serialised.
  bool writeFailed = false;
  Status s = grafana::WriteDashboard(result.Dashboard, [&](std::string_view piece) {
    Status a = w->Append(piece);
    writeFailed = !a.ok();
    return a;
  });
  if (!s.ok()) {
    p.status = s.Wrap(writeFailed ? "writing output" : "serialising Grafana JSON");
    return p;
  }
  StatusOr<StagedFile> f = w->Finish();
  if (!f.ok()) {
    p.status = f.status().Wrap("writing output");
    return p;
  }
  // Ownership of the finished staged file passes to the caller here, with doc left empty.
  p.staged = std::move(f).value();
  describe(result, dest, &p);
  return p;
}

StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  const translate::Catalog& catalog, std::ostream& out,
                                  const ClaimUID& claim, std::vector<std::string>* warnings) {
  Prepared p = prepareDashboard(inputPath, raw, outputPath, provider, catalog, claim);
  // Nothing has been written up to this point, so a failed conversion leaves an existing output as
  // it was. Warnings are handed over only after the write has succeeded.
  if (!p.status.ok()) return p.status;
  if (Status s = WriteOutput(p.dest, p.doc, out); !s.ok()) return s.Wrap("writing output");
  if (warnings != nullptr) *warnings = std::move(p.warnings);
  return p.summary;
}

namespace {

// Converts the inputs in order, each to destination(input), with UIDs kept
// distinct across them.
Status convertInOrder(const std::vector<Input>& inputs,
                      const std::function<std::string(const Input&)>& destination,
                      const ai::ProviderPtr& provider, const translate::Catalog& catalog,
                      std::ostream& out, std::ostream& err) {
  std::vector<std::string> paths;
  paths.reserve(inputs.size());
  for (const Input& in : inputs) paths.push_back(in.path);
  DashboardUIDs uids(paths);
  // Inputs are taken strictly in turn, so Settle does not block here: every input before i has
  // already asked or been passed.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const std::string dest = destination(in);
    std::vector<std::string> warnings;
    StatusOr<std::string> line = convertFile(
        in.path, in.content, dest, provider, catalog, out,
        ClaimUID{[&uids, i](const std::string& uid, const std::string& id) {
                   uids.Ask(i, uid, id);
                 },
                 [&uids, i](std::string* w) { return uids.Settle(i, w); }},
        &warnings);
    // This has an effect only for an input that failed before it could ask; after Ask it does
    // nothing.
    uids.Pass(i);
    if (!line.ok()) return line.status().Wrap(in.path);
    for (const std::string& w : warnings) err << w << "\n";
    (resolveOutput(in.path, dest) == "-" ? err : out) << *line << "\n";
  }
  return Status();
}

}  // namespace

Status convertAll(const std::vector<Input>& inputs, const std::string& outputPath,
                  const ai::ProviderPtr& provider, const translate::Catalog& catalog,
                  std::ostream& out, std::ostream& err) {
  return convertInOrder(
      inputs, [&](const Input&) { return outputPath; }, provider, catalog, out, err);
}

// The layout is planned and checked for collisions first, then the folders are made, the inputs
// converted and the provider file written last.
Status convertToProvisioning(const std::vector<Input>& inputs, const std::string& dir,
                             const std::string& folderTitle, const ai::ProviderPtr& provider,
                             const translate::Catalog& catalog, std::ostream& out,
                             std::ostream& err, const pull::Folders* folders) {
  namespace fs = std::filesystem;
  const fs::path dashboards = fs::path(dir) / "dashboards";
  // Folder title of each input, and the sub-folder it is laid out in.
  std::vector<std::string> titleOf(inputs.size(), folderTitle);
  std::map<std::string, std::string> subOf;  // folder title -> sub-folder
  std::vector<deploy::FolderPath> used;      // in order of first use
  if (folders != nullptr) {
    std::set<std::string> subs;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string t = folders->DashboardFolder(inputs[i].path);
      if (!t.empty()) titleOf[i] = t;
      if (subOf.count(titleOf[i]) > 0) continue;
      // Titles that differ only in punctuation or case get their own
      // sub-folders all the same.
      const std::string base = deploy::FolderUIDFromTitle(titleOf[i]);
      std::string sub = base;
      // insert reports whether the name was free, so three titles with the base "ops" get ops,
      // ops-2 and ops-3. The set also catches a numbered name that equals the base of another
      // title.
      for (int n = 2; !subs.insert(sub).second; ++n) sub = base + "-" + std::to_string(n);
      subOf[titleOf[i]] = sub;
      used.push_back({titleOf[i], sub});
    }
  }
  auto folderOf = [&](size_t i) {
    // Every title in titleOf was given its entry in subOf by the loop above, so this lookup adds
    // none.
    return folders == nullptr ? dashboards : dashboards / subOf[titleOf[i]];
  };
  // Only the base name of an input survives in the layout, so a/cpu.json and b/cpu.json collide
  // when they share a folder. emplace keeps the first entry, which lets the message name both
  // inputs.
  std::map<std::string, std::string> taken;  // file -> input
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const std::string name = (folderOf(i) / BaseName(resolveOutput(in.path, ""))).string();
    const auto [it, fresh] = taken.emplace(name, in.path);
    if (!fresh) {
      return Status::Error(in.path + ": would overwrite " + name + ", also written from " +
                           it->second);
    }
  }
  std::error_code ec;
  fs::create_directories(dashboards, ec);
  if (ec) return Status::Error("creating " + dashboards.string() + ": " + ec.message());
  for (const deploy::FolderPath& f : used) {
    fs::create_directories(dashboards / f.path, ec);
    if (ec) return Status::Error("creating " + (dashboards / f.path).string() + ": " + ec.message());
  }
  // The callback receives only the input, so its position is found by address. That works because
  // convertInOrder passes on references to the elements of this same vector; a copy would not be
  // found.
  std::map<const Input*, size_t> index;
  for (size_t i = 0; i < inputs.size(); ++i) index[&inputs[i]] = i;
  Status s = convertInOrder(
      inputs,
      [&](const Input& in) {
        return (folderOf(index[&in]) / BaseName(resolveOutput(in.path, ""))).string();
      },
      provider, catalog, out, err);
  // Leaving here keeps the provider file untouched when a conversion fails, though dashboards
  // already written remain.
  if (!s.ok()) return s;
  // Grafana resolves the path on its own host; an absolute one says plainly
  // what to mount or change.
  const fs::path absolute = fs::absolute(dashboards, ec);
  // If the absolute path cannot be found, the path as given is used. Normalising is done on the
  // text alone: /srv/./out/dashboards becomes /srv/out/dashboards.
  const fs::path root = ec ? dashboards : absolute.lexically_normal();
  const std::string providerFile = (fs::path(dir) / "dashboards.yaml").string();
  if (folders == nullptr) {
    s = WriteFileAtomic(providerFile, deploy::DashboardProviderYAML(folderTitle, root.string()));
  } else {
    std::vector<deploy::FolderPath> providers = used;
    // The planned paths are sub-folder names only; the copy gets them joined to the root for the
    // provider file.
    for (deploy::FolderPath& f : providers) f.path = (root / f.path).string();
    s = WriteFileAtomic(providerFile, deploy::DashboardProvidersYAML(providers));
  }
  if (!s.ok()) return s.Wrap("writing dashboard provider");
  if (folders == nullptr) {
    out << providerFile << ": " << inputs.size() << " dashboards in folder \"" << folderTitle
        << "\"\n";
  } else {
    out << providerFile << ": " << inputs.size() << " dashboards in " << used.size()
        << (used.size() == 1 ? " folder\n" : " folders\n");
  }
  return Status();
}

}  // namespace dashlift::run
