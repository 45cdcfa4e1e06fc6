/*
 * Passes Dispatch the program name and the arguments apart, allowing for argc 0.
 */
#include <string>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  yolvanex::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return yolvanex::cmd::Dispatch(argc > 0 ? argv[0] : "", args);
}
