// libFuzzer target: the configuration reader of brovan (command line, configuration files,
// parameter map, limits, derived settings and consistency checks), in-process, once per input.
// An input is the text of a configuration file read after a default file; an input that begins
// with the byte 0x01 is a command line instead, one argument a line. Two last "-p" settings name
// a small source file, so that the checks after the source is opened are reached, and the
// reconstruction file: the only file the configuration creates stays in the target's scratch
// folder, whatever the input names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "configfile.h"
#include "global.h"

#include "run_exit.h"

static const char *const default_name = "default.cfg";
static const char *const input_name = "input.cfg";
static std::vector<std::string> arguments;
// Made before the run: the run may end through a jump past this function's frame, which must
// then own nothing.
static std::vector<char *> argv;

static void configure(void)
{
  Configure((int)arguments.size(), argv.data());
}

static void release_run(void)
{
  free(input->run_length_minus1);
  free(input->top_left);
  free(input->bottom_right);
  free(input->slice_group_id);
  input->run_length_minus1 = input->top_left = input->bottom_right = nullptr;
  input->slice_group_id = nullptr;
  if (p_in != -1)
    close(p_in);
  if (p_recon != -1)
    close(p_recon);
  p_in = p_recon = -1;
}

static void write_file(const char *name, const void *data, size_t size)
{
  FILE *f = fopen(scratch_file(name), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
    abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  make_scratch_folder("brovan_config_fuzz");
  static const char source[176 * 144 * 3 / 2] = {0};
  write_file("source.yuv", source, sizeof source);
  static const char defaults[] = "SliceArgument = 1\n";
  write_file(default_name, defaults, sizeof defaults - 1);
  silence_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  arguments.assign({"brovan", "-d", scratch_file(default_name)});
  if (size > 0 && data[0] == 0x01) {
    std::string line;
    for (size_t i = 1; i <= size; i++) {
      if (i == size || data[i] == '\n') {
        arguments.push_back(line);
        line.clear();
      } else if (data[i] != '\0') {
        line.push_back((char)data[i]);
      }
    }
  } else {
    write_file(input_name, data, size);
    arguments.push_back("-f");
    arguments.push_back(scratch_file(input_name));
  }
  // The source is always the small file made at start-up, so that the checks after it are reached.
  arguments.push_back("-p");
  arguments.push_back(std::string("InputFile=") + scratch_file("source.yuv"));
  arguments.push_back("-p");
  arguments.push_back(std::string("ReconFile=") + scratch_file("recon.yuv"));
  argv.clear();
  for (std::string &a : arguments)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  run_in_process(configure);
  release_run();
  static const char *const keep[] = {default_name, input_name, "source.yuv", nullptr};
  clean_scratch_folder(keep);
  return 0;
}
