/*
 * Program entry point; all work is handed to run, and main returns zero.
 */
#include "lib/run.hpp"

int main() { velmora::app::run(); }
