// Compiles the TOML parser into the fuzz target itself, so that it is
// instrumented for coverage and the sanitizers like our own code.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
