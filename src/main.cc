#include <functional>
#include <string_view>

#include "base/stack.h"
#include "cli/root.h"
#include "translate/catalog.h"

int main(int argc, char** argv) {
  // The commands run on a thread of their own (a large stack), so this one
  // is free: it reads the built-in catalog while a conversion parses its
  // flags and finds its inputs, instead of the conversion waiting for it.
  const std::string_view command = argc > 1 ? argv[1] : "";
  const bool translates = command == "convert" || command == "convert-alerts";
  std::function<void()> meanwhile;
  if (translates) {
    meanwhile = [] {
      // A failure here (out of memory) is met again, and reported, by the
      // command when it asks for the catalog itself.
      try {
        dashlift::translate::BuiltinCatalog();
      } catch (...) {
      }
    };
  }
  return dashlift::RunOnLargeStack([&] { return dashlift::cli::Execute(argc, argv); }, meanwhile);
}
