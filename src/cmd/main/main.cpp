/*
 * Entry point: exits with the status that tavik::cmd::Main returns.
 */
#include "cmd/tavik.h"

int main(int argc, char** argv) { return tavik::cmd::Main(argc, argv); }
