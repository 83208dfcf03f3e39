/*
 * Hands the process to RunMain; if that returned, main would yield 0.
 */
#include "tulmar/startup.h"

int main() { tulmar::tulmar::RunMain(); }
