#include "base/stack.h"
#include "cli/root.h"

int main(int argc, char** argv) {
  return dashlift::RunOnLargeStack([&] { return dashlift::cli::Execute(argc, argv); });
}
