// Both programs end every failed run through exit(). A fuzz target runs them in-process, once
// per input, so the exit of a run must come back to the target instead of ending the fuzzer:
// while run_in_process runs its function, exit() returns there with the status.
#pragma once

// Calls run(); returns 0 when it returned, else the status the program exited with (as the
// shell would see it, 0 to 255; 256 for an exit with status 0). The exit jumps back past every
// frame in between, so run() and what it calls must hold no object with a destructor.
int run_in_process(void (*run)(void));

// Standard output and error of the program go to /dev/null (a crash report of the sanitizers
// is written to the real standard error all the same); FUZZ_VERBOSE=1 keeps them.
void silence_program_output(void);

// A scratch folder for the files of the runs (removed when the process ends); the working folder
// stays where the fuzzer was started, for its corpus, logs and artifacts.
void make_scratch_folder(const char *tag);
// The full name of a file in the scratch folder.
const char *scratch_file(const char *name);

// Removes every file of the scratch folder whose name is not in keep (null-terminated list).
void clean_scratch_folder(const char *const *keep);
