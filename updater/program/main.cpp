/*
 * Runs the updater: the exit code is whatever UpdaterMain returns.
 */
#include "updater/Program.h"

int main() { return tqagent::UpdaterMain(); }
