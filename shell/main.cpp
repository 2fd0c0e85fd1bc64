// The program's entry: everything happens in the run operation.
#include "app.h"

int main() { return tess::shell::run(); }
