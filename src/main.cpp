/*
 * Runs workerMain with default Limits; its result becomes the exit status.
 */
#include "worker/command_line.h"

int main(int argc, char** argv) { return tessarock::workerMain(argc, argv, tessarock::Limits{}); }
