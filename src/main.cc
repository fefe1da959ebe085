#include "cli/root.h"

int main(int argc, char** argv) { return dashlift::cli::Execute(argc, argv); }
