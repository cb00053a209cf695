/*
 * Runs parse_command_line on argument lists and configuration files, then checks the settings in
 * inp, the global file descriptors, the printed banner and, for refused input, the exit status and
 * message. Each test works inside its own temporary directory, so the relative names it passes or
 * writes resolve there. Accepted input is parsed in the test process and leaves descriptors open
 * for TearDown to close; refused input is parsed in a child process, since it ends the program.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "control_test_support.h"
#include "trelis.h"

namespace {

// Runs in a temporary directory, since the options create and open files.
class Options : public ControlTest {
protected:
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array; TearDown
  // later reads the finished name from it.
  char dir_[64] = "/tmp/trelis_opt_XXXXXX";
  char cwd_[4096];
  void SetUp() override
  {
    ControlTest::SetUp();
    // The old working directory must be saved before chdir, as TearDown needs it to get back.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_EQ(chdir(dir_), 0);
  }
  void TearDown() override
  {
    // A descriptor of -1 means not open. Both are globals, so they are reset after closing to keep
    // the next test from seeing stale numbers.
    if (output_fd >= 0)
      close(output_fd);
    if (reference_fd >= 0)
      close(reference_fd);
    output_fd = reference_fd = -1;
    // Leave the directory before deleting it, so that later tests don't start in a working
    // directory that is gone.
    ASSERT_EQ(chdir(cwd_), 0);
    std::string cmd = std::string("rm -rf ") + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
    ControlTest::TearDown();
  }
  void parse(std::vector<std::string> args)
  {
    // argv holds pointers into the strings of args, which is taken by value and so stays alive and
    // writable until parsing returns.
    std::vector<char *> argv = {(char *)"trelis"};
    for (std::string &a : args)
      argv.push_back(&a[0]);
    testing::internal::CaptureStdout();
    parse_command_line((int)argv.size(), argv.data());
    banner_ = testing::internal::GetCapturedStdout();
  }
  void write_file(const char *name, const std::string &text)
  {
    std::ofstream f(name);
    f << text;
  }
  std::string banner_;
};

TEST_F(Options, DefaultsWithoutArguments)
{
  parse({});
  EXPECT_STREQ(inp->bitstream_file, "test.264");
  EXPECT_STREQ(inp->output_file, "test_dec.yuv");
  EXPECT_STREQ(inp->reference_file, "test_rec.yuv");
  EXPECT_EQ(inp->write_uv, 0);
  EXPECT_EQ(inp->nal_mode, 0);
  EXPECT_EQ(inp->poc_scale, 1);
  struct stat st;
  ASSERT_EQ(stat("test_dec.yuv", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing reference file is not an error: the descriptor stays -1 and the banner reports that
  // SNR values are unavailable.
  EXPECT_EQ(reference_fd, -1);
  EXPECT_NE(banner_.find(" Decoder config file                    : (null) \n"), std::string::npos);
  EXPECT_NE(banner_.find(" Input reference file                   : test_rec.yuv does not exist \n"
                         "                                          SNR values are not available\n"),
            std::string::npos);
  EXPECT_NE(banner_.find("  Frame       POC   Pic#   QP   SnrY    SnrU    SnrV   Y:U:V  Time(ms)\n"), std::string::npos);
}

TEST_F(Options, NamesAndChromaSwitch)
{
  write_file("ref.yuv", "x");
  // When an option is repeated the last value wins. -uv takes no value, so the -i after it must
  // still be read as an option.
  parse({"-i", "first.264", "-o", "o.yuv", "-r", "ref.yuv", "-uv", "-i", "second.264"});
  EXPECT_STREQ(inp->bitstream_file, "second.264");
  EXPECT_STREQ(inp->output_file, "o.yuv");
  EXPECT_STREQ(inp->reference_file, "ref.yuv");
  EXPECT_EQ(inp->write_uv, 1);
  EXPECT_GE(reference_fd, 0);
  EXPECT_NE(banner_.find(" Input reference file                   : ref.yuv \n"), std::string::npos);
}

TEST_F(Options, BadCommandLines)
{
  EXPECT_EXIT(parse({"-hx"}), ::testing::ExitedWithCode(255), "trelis \\[-h\\]");
  EXPECT_EXIT(parse({"-o", "a.yuv", "-h"}), ::testing::ExitedWithCode(255), "## Options");
  EXPECT_EXIT(parse({"-o", "a.yuv", "-x"}), ::testing::ExitedWithCode(44), "Invalid syntax. Use trelis -h for proper usage");
  // Here -r is the last argument and has no file name after it.
  EXPECT_EXIT(parse({"-o", "a.yuv", "-r"}), ::testing::ExitedWithCode(44), "Invalid syntax");
  EXPECT_EXIT(parse({"-i", std::string(120, 'a')}), ::testing::ExitedWithCode(44), "longer than 99");
  EXPECT_EXIT(parse({"-o", "no/such/dir/out.yuv", "-uv"}), ::testing::ExitedWithCode(244), "Error open file no/such/dir/out.yuv ");
}

TEST_F(Options, ConfigurationFile)
{
  // Values are found by line position: the three file names, the chroma switch, the NAL mode, the
  // reference frame offset (3) and the POC scale (2). Text after a value, like the remark on the
  // first line, is not part of it.
  write_file("dec.cfg", "in.264   # bitstream\nout.yuv\nref.yuv\n0\n0\n3\n2\n");
  parse({"dec.cfg"});
  EXPECT_STREQ(inp->bitstream_file, "in.264");
  EXPECT_STREQ(inp->output_file, "out.yuv");
  EXPECT_STREQ(inp->reference_file, "ref.yuv");
  EXPECT_EQ(inp->write_uv, 1);   // set whatever line 4 says
  EXPECT_EQ(inp->ref_frame_offset, 3);
  EXPECT_EQ(inp->poc_scale, 2);
  EXPECT_NE(banner_.find(" Decoder config file                    : dec.cfg \n"), std::string::npos);
}

TEST_F(Options, ConfigurationFileLimits)
{
  // Both ends of the POC scale are probed: 10 is still accepted, while 0 and 11 end the program.
  // The files are written before the child process starts, which finds them through the inherited
  // working directory.
  write_file("s10.cfg", "a\nb\nc\n0\n0\n0\n10\n");
  parse({"s10.cfg"});
  EXPECT_EQ(inp->poc_scale, 10);
  write_file("s0.cfg", "a\nb\nc\n0\n0\n0\n0\n");
  EXPECT_EXIT(parse({"s0.cfg"}), ::testing::ExitedWithCode(1), "Poc Scale is 0. It has to be within range 1 to 10");
  write_file("s11.cfg", "a\nb\nc\n0\n0\n0\n11\n");
  EXPECT_EXIT(parse({"s11.cfg"}), ::testing::ExitedWithCode(1), "Poc Scale is 11");
  write_file("nal.cfg", "a\nb\nc\n0\n2\n0\n1\n");
  EXPECT_EXIT(parse({"nal.cfg"}), ::testing::ExitedWithCode(144), "NAL mode 2 is not supported");
  EXPECT_EXIT(parse({"missing.cfg"}), ::testing::ExitedWithCode(44), "Error: Control file missing.cfg not found");
  // A name of 150 characters inside the file meets the same 99-character limit as one given with
  // -i.
  write_file("long.cfg", std::string(150, 'n') + "\nb\nc\n0\n0\n0\n1\n");
  EXPECT_EXIT(parse({"long.cfg"}), ::testing::ExitedWithCode(44), "longer than 99");
}

}  // namespace
