/*
 * Passes the command line to `run` and returns its exit code.
 */
#include "app.hpp"

int main(int argc, char** argv) { return ostrel::ui::run(argc, argv); }
