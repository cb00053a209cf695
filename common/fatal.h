// The fatal-error exit that every module of a program reports through.
// Each program defines report_error_and_exit itself (their picture-store flushes differ);
// exit_out_of_memory and the message buffer are shared.
#pragma once

enum { ERROR_TEXT_SIZE = 300 };

// Fatal messages are formatted here before they are passed to report_error_and_exit.
extern char error_text[ERROR_TEXT_SIZE];

// Prints "text\n" on standard error, flushes the picture store and ends the process with code.
[[noreturn]] void report_error_and_exit(const char *text, int code);

// Reports "Could not allocate memory: <tag>" through the fatal exit with code 100.
[[noreturn]] void exit_out_of_memory(const char *tag);
