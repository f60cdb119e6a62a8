#include "app/entry.h"

int main(int argc, char** argv) { return zel::program_main(argc, argv); }
