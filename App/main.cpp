/*
 * Process entry point: passes the arguments on and returns the exit status.
 */
#include "App/UlvoTavroApp.h"

int main(int argc, char** argv) {
  return tavro::UlvoTavroApp::main(argc, argv);
}
