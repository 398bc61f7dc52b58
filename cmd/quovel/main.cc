#include "cmd/quovel/command.h"

int main(int argc, char** argv) { return quovel::cmd::Main(argc, argv); }
