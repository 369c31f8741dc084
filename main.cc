/*
 * Hands the command line to cmd::Execute and returns status 0 whenever that call returns.
 */
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  cmd::Execute(argc, argv);
  return 0;
}
