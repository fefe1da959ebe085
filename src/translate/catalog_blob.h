// A compact binary form of a Catalog. The built-in catalog is stored this way
// at build time (read from its YAML by the loader itself), so a process reads
// it in milliseconds instead of parsing half a megabyte of YAML.
#ifndef DASHLIFT_TRANSLATE_CATALOG_BLOB_H_
#define DASHLIFT_TRANSLATE_CATALOG_BLOB_H_

#include <string>
#include <string_view>

#include "base/status.h"
#include "translate/catalog.h"

namespace dashlift::translate {

// Every field of catalog, in order; DecodeCatalog of it gives an equal one.
std::string EncodeCatalog(const Catalog& catalog);
// Reads EncodeCatalog's output into *out (empty at first). Truncated or
// malformed input, or trailing bytes, is an error.
Status DecodeCatalog(std::string_view blob, Catalog* out);

// The built-in catalog as EncodeCatalog wrote it at build time; empty in the
// program that writes it (BuiltinCatalog() then parses the YAML).
std::string_view BuiltinCatalogBlob();

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_CATALOG_BLOB_H_
