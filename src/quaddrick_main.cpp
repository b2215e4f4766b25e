/*
 * Starts the setup tool and passes its status to the shell.
 */
#include "quaddrick.h"

int main(int argc, char** argv) {
  return setup::setup_main(argc, argv);
}
