// The catalog a conversion uses: the built-in one with the --mapping files
// merged over it in the order given.
#ifndef DASHLIFT_RUN_MAPPING_FILES_H_
#define DASHLIFT_RUN_MAPPING_FILES_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "translate/catalog.h"

namespace dashlift::run {

// Reads every file; a later file overrides an earlier one. Any file at all
// switches the catalog's display on. Errors:
// "<path>: reading mapping file: <cause>" or the file's own problem
// ("<path>:<line>: <key>: <problem>").
StatusOr<translate::Catalog> loadCatalog(const std::vector<std::string>& mappingFiles);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_MAPPING_FILES_H_
