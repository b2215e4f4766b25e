/*
 * Hands the command line to role_main and returns its result as exit status.
 */
#include "front.h"

int main(int argc, char** argv) {
  return role_main(argc, argv);
}
