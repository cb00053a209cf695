// Helpers of the configuration and source-reading tests: a scratch directory with a small
// source file, a valid base configuration, and a runner for Configure.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "configfile.h"
#include "global.h"

namespace cfgtest {

inline std::string fixture(const std::string &name)
{
  return std::string(TEST_FIXTURE_DIR) + "/config/" + name;
}

inline void write_file(const std::string &path, const std::string &content)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// A literal as an extended regular expression, for the death-test message matchers.
inline std::string re(const std::string &literal)
{
  std::string out;
  for (char c : literal) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// Closes the files a previous Configure opened and drops the slice-group arrays, so that
// several configurations can run in one process.
inline void reset_configuration_state()
{
  if (p_in >= 0)
    close(p_in);
  if (p_recon >= 0)
    close(p_recon);
  p_in = p_recon = -1;
  free(input->top_left);
  free(input->bottom_right);
  free(input->slice_group_id);
  free(input->run_length_minus1);
  input->top_left = input->bottom_right = nullptr;
  input->slice_group_id = nullptr;
  input->run_length_minus1 = nullptr;
  img->auto_crop_right = img->auto_crop_bottom = 0;
}

inline void run_configure(const std::vector<std::string> &args)
{
  reset_configuration_state();
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), "brovan");
  std::vector<char *> av;
  for (std::string &s : copy)
    av.push_back(&s[0]);
  av.push_back(nullptr);
  fflush(stdout);
  Configure((int)copy.size(), av.data());
  fflush(stdout);
}

// A scratch directory holding "src.yuv" (two QCIF 4:2:0 frames) and "base.cfg", a
// configuration that passes every check.
class ScratchDir : public ::testing::Test {
protected:
  std::string dir;

  void SetUp() override
  {
    char tmpl[] = "/tmp/brovan_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write_file(path("src.yuv"), std::string(2 * 38016, '\x40'));
    write_file(path("base.cfg"), "ProfileIDC = 77\nSliceArgument = 1\nInputFile = \"" + path("src.yuv") + "\"\n");
  }

  void TearDown() override
  {
    reset_configuration_state();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << dir;
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // Configure with base.cfg as the default file and the given further arguments.
  void configure(const std::vector<std::string> &more)
  {
    std::vector<std::string> args = {"-d", path("base.cfg")};
    args.insert(args.end(), more.begin(), more.end());
    run_configure(args);
  }
};

} // namespace cfgtest
