#include "app/entry.h"

int main(int argc, char** argv) { return zel::exit_code(zel::program_main(argc, argv)); }
