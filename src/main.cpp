#include "host/start.hpp"

int main(int argc, char** argv) { return host::runHub(argc, argv); }
