/*
 * Builds the catalog from the built-in one, merging each mapping file in turn; the first that
 * fails to read or merge ends the load.
 */
#include "run/mapping_files.h"

#include "base/files.h"

namespace dashlift::run {

StatusOr<translate::Catalog> loadCatalog(const std::vector<std::string>& mappingFiles) {
  translate::Catalog catalog = translate::BuiltinCatalog();
  for (const std::string& path : mappingFiles) {
    // Read no further than a mapping file may be.
    StatusOr<std::string> text = ReadFile(path, translate::kMaxMappingBytes);
    if (!text.ok()) return text.status().Wrap(path + ": reading mapping file");
    if (Status s = translate::MergeMapping(*text, path, &catalog); !s.ok()) return s;
  }
  // Set after the merges, so this value is the final one.
  catalog.display = !mappingFiles.empty();
  return catalog;
}

}  // namespace dashlift::run
