/*
 * Gives prepare the content of each input, from what Probe already read or else from the file, and
 * makes a failed read a failed Prepared.
 */
#include "base/files.h"
#include "run/dashboard_job.h"
#include "run/fleet_parts.h"

namespace dashlift::run {

Status FleetReader::Probe() {
  StatusOr<std::vector<std::optional<std::string>>> probed = probeInputs(paths_, maxBytes_);
  if (!probed.ok()) return probed.status();
  early_ = std::move(probed).value();
  return Status();
}

Prepared FleetReader::Read(size_t i, const PrepareFunc& prepare) {
  if (early_[i].has_value()) {
    // Each index has its own slot, so workers emptying different slots need no lock.
    std::string content = std::move(*early_[i]);
    early_[i].reset();
    return prepare(i, paths_[i], std::move(content));
  }
  StatusOr<std::string> content = ReadFile(paths_[i], maxBytes_);
  if (!content.ok()) {
    Prepared p;
    p.status = readingInput(content.status());
    return p;
  }
  return prepare(i, paths_[i], std::move(content).value());
}

}  // namespace dashlift::run
