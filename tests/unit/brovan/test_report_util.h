// Helpers of the end-of-run report tests: a scratch working directory (the reports are
// written to the working directory), file access and fixture paths.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace reporttest {

inline std::string fixture(const std::string &name)
{
  return std::string(TEST_FIXTURE_DIR) + "/report/" + name;
}

inline std::string read_file(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string &path)
{
  return access(path.c_str(), F_OK) == 0;
}

inline void write_file(const std::string &path, const std::string &content)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// The date and time columns of "log.dat" and "stat_frame.dat" rows, replaced by their shape.
inline std::string mask_date_time(const std::string &text)
{
  static const std::string shape = "| 99/99 | 99:99 |";
  std::string out = text;
  for (size_t i = 0; i + shape.size() <= out.size(); i++) {
    size_t k = 0;
    while (k < shape.size() && (shape[k] == '9' ? isdigit((unsigned char)out[i + k]) != 0 : out[i + k] == shape[k]))
      k++;
    if (k == shape.size())
      out.replace(i, shape.size(), "| MM/DD | HH:MM |");
  }
  return out;
}

// Runs the test body in a fresh temporary directory and removes it afterwards.
class ScratchDir : public ::testing::Test {
protected:
  std::string dir;
  std::string old_dir;

  void SetUp() override
  {
    char tmpl[] = "/tmp/brovan_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_dir = cwd;
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }

  void TearDown() override
  {
    ASSERT_EQ(chdir(old_dir.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << dir;
  }
};

} // namespace reporttest
