/*
 * Entry point that passes argc and argv to app::Run and returns its exit status.
 */
#include "internal/app/app.h"

int main(int argc, char** argv) { return larkspur::app::Run(argc, argv); }
