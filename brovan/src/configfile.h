// Command line, configuration files and the parameter map of the encoder.
#pragma once

// Reads the command line and the configuration files into the encoder's settings.
void Configure(int ac, char *av[]);

// Prints the usage text on standard error and ends the process with status -1.
[[noreturn]] void print_encoder_usage(void);
