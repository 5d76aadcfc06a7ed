// Korvane's entry point: everything happens in the window's shell.
#include "shell/run.h"

int main() { korvane::shell::run(); }
