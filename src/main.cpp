// Program entry.
#include "ambrel.h"

int main(int argc, char** argv) { return AmbrelMain(argc, argv); }
