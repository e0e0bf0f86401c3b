/*
 * Hands the arguments to run, whose result becomes the exit status.
 */
#include "desktop/app/run.hpp"

int main(int argc, char** argv) { return corvane::desktop::run(argc, argv); }
