// The encoder's main program.
#pragma once

int brovan_main(int argc, char *argv[]);
