// Prints the method table of App for the interface's generated bindings. The
// build runs this small tool instead of the program itself, because the
// program embeds the interface that is generated from its output.
#include <cstdio>

#include "internal/app/app.h"

int main() {
  std::printf("%s\n", larkspur::app::BindingsJSON().c_str());
  return 0;
}
