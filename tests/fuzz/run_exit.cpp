#include "run_exit.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static jmp_buf *run_jump = nullptr;
static int run_status = 0;

// Takes the place of the C library's exit for the whole fuzz target. Inside a run it unwinds to
// run_in_process (the programs are plain C-style code: no destructor is skipped); outside, the
// library's exit ends the process as usual.
extern "C" void exit(int status) noexcept
{
  if (run_jump != nullptr) {
    jmp_buf *target = run_jump;
    run_jump = nullptr;
    run_status = status;
    longjmp(*target, 1);
  }
  using exit_function = void (*)(int);
  exit_function real_exit = (exit_function)dlsym(RTLD_NEXT, "exit");
  if (real_exit != nullptr)
    real_exit(status);
  fflush(nullptr);
  _exit(status);
}

int run_in_process(void (*run)(void))
{
  jmp_buf here;
  if (setjmp(here) != 0) {
    int status = run_status & 0xff;
    return status == 0 ? 256 : status;
  }
  run_jump = &here;
  run();
  run_jump = nullptr;
  return 0;
}

void silence_program_output(void)
{
  const char *verbose = getenv("FUZZ_VERBOSE");
  if (verbose != nullptr && strcmp(verbose, "1") == 0)
    return;
  // The fuzzer keeps its own copy of the standard error stream for its reports.
  FILE *null_out = fopen("/dev/null", "w");
  FILE *null_err = fopen("/dev/null", "w");
  if (null_out == nullptr || null_err == nullptr)
    return;
  stdout = null_out;
  stderr = null_err;
}

static std::string scratch;

static void remove_scratch_folder(void)
{
  static const char *const keep[] = {nullptr};
  clean_scratch_folder(keep);
  rmdir(scratch.c_str());
}

void make_scratch_folder(const char *tag)
{
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
  char *name = mkdtemp(&pattern[0]);
  if (name == nullptr) {
    perror("fuzz target: scratch folder");
    abort();
  }
  scratch = name;
  atexit(remove_scratch_folder);
}

const char *scratch_file(const char *name)
{
  static std::string full[8];
  static int next = 0;
  std::string &f = full[next++ % 8];
  f = scratch + "/" + name;
  return f.c_str();
}

void clean_scratch_folder(const char *const *keep)
{
  DIR *d = opendir(scratch.c_str());
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    bool kept = false;
    for (const char *const *k = keep; *k != nullptr; k++)
      kept = kept || strcmp(*k, e->d_name) == 0;
    if (!kept)
      unlink((scratch + "/" + e->d_name).c_str());
  }
  closedir(d);
}
