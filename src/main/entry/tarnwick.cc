#include "main/app.h"

int main(int argc, char** argv) { return tarnwick::main::Run(argc, argv); }
