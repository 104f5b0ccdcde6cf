/*
 * Hands the command line to start::runHub and returns its result as exit code.
 */
#include "start/start.hpp"

int main(int argc, char** argv) { return start::runHub(argc, argv); }
