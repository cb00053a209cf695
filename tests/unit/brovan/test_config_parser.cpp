// Command line and configuration file parsing: how settings reach the settings record, and
// every way a command line or configuration text is refused.
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_config_util.h"

using namespace cfgtest;

namespace {

// Adds nothing to ScratchDir; it gives the parser tests a name of their own and a directory to
// write configuration files in.
class ParserTest : public ScratchDir {};

// Arguments after "-p" are joined until the next option, so a shell may split a setting at any
// place around the "=".
TEST_F(ParserTest, CommandLineSettingsJoinAcrossArguments)
{
  struct Case {
    std::vector<std::string> args;
    // 24 is the value without any setting. The row with a lone "-p" expects it right after a row
    // that ended with 21, so settings must not survive from one configuration to the next.
    int qpi;
  } cases[] = {
      {{"-p", "QPISlice=28"}, 28},
      {{"-p", "QPISlice", "=", "28"}, 28},
      {{"-p", "QPISlice=", "28"}, 28},
      {{"-p", "QPISlice", "=28"}, 28},
      {{"-p", "qpislice=29"}, 29},                       // keys match without case
      {{"-p", "QPISlice=20", "-p", "QPISLICE=21"}, 21},  // the last setting wins
      {{"-p"}, 24},                                      // an empty group sets nothing
      {{"-p", "-p", "QPISlice=30"}, 30},
  };
  for (const Case &c : cases) {
    configure(c.args);
    EXPECT_EQ(input->QPISlice, c.qpi) << c.args.size() << " arguments, last " << c.args.back();
  }
}

// Files and "-p" settings are applied strictly from left to right, and a source changes just the
// keys it names.
TEST_F(ParserTest, LaterSourcesOverrideEarlierOnes)
{
  write_file(path("f1.cfg"), "QPISlice = 30\nQPPSlice = 31\nQPBSlice = 32\n");
  write_file(path("f2.cfg"), "QPPSlice = 41\n");
  // The second file comes after QPBSlice=45 but does not mention that key, so 45 stays. It does
  // replace the 31 that the first file gave to QPPSlice.
  configure({"-f", path("f1.cfg"), "-p", "QPBSlice=45", "-f", path("f2.cfg")});
  EXPECT_EQ(input->QPISlice, 30);
  EXPECT_EQ(input->QPPSlice, 41);
  EXPECT_EQ(input->QPBSlice, 45);
  EXPECT_EQ(input->QPSPSlice, 24);  // untouched keys keep their defaults
}

TEST_F(ParserTest, DefaultFileNamedByDashDOnlyInFirstPlace)
{
  // Without -d the default file is encoder.cfg in the working directory.
  write_file(path("encoder.cfg"), "ProfileIDC = 77\nSliceArgument = 1\nQPISlice = 33\nInputFile = " +
                                      path("src.yuv") + "\n");
  // The working directory belongs to the process, not to the test. It is kept here and restored at
  // the end, because later tests run in the same process.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // With no arguments at all encoder.cfg is still read; 33 can come from nowhere else.
  run_configure({});
  EXPECT_EQ(input->QPISlice, 33);
  run_configure({"-p", "QPISlice=34"});
  EXPECT_EQ(input->QPISlice, 34);
  // "-d" with a name after it names the default file instead.
  run_configure({"-d", path("base.cfg")});
  // 24 and not 33 shows that the named file is read instead of encoder.cfg, not in addition to it.
  EXPECT_EQ(input->QPISlice, 24);
  ASSERT_EQ(chdir(old), 0);
}

// A file is a sequence of name, "=" and value tokens. Line ends separate tokens like blanks do, so
// the layout of the lines has no meaning apart from comments.
TEST_F(ParserTest, ItemsCommentsAndQuotedStrings)
{
  configure({"-f", fixture("items.cfg")});
  EXPECT_EQ(input->ProfileIDC, 77);
  EXPECT_EQ(input->SliceArgument, 7);   // an item may span lines
  EXPECT_EQ(input->QPISlice, 20);       // a comment after an item
  EXPECT_EQ(input->QPPSlice, 22);       // two items on one line, the last wins
  EXPECT_STREQ(input->TraceFile, "a b.txt");
  EXPECT_STREQ(input->OutputFile, "out");  // "#" ends the quoted value and the line
  // A pair of quotes with nothing between them counts as a value, which sets the string to empty
  // instead of leaving the item without one.
  EXPECT_STREQ(input->ReconFile, "");
  EXPECT_EQ(input->LevelIDC, 12);
  EXPECT_EQ(input->Verbose, 1);         // the lone token at the end is ignored
}

// A carriage return left at the end of a value would show up in the string comparisons below.
TEST_F(ParserTest, CrLfFileReadsLikeLfFile)
{
  configure({"-f", fixture("crlf.cfg")});
  EXPECT_EQ(input->QPISlice, 31);
  EXPECT_STREQ(input->TraceFile, "trace_crlf.txt");
  EXPECT_STREQ(input->OutputFile, "out crlf.264");
}

TEST_F(ParserTest, LoneCarriageReturnIsSteppedOver)
{
  // Outside a token a carriage return starts nothing; inside one it stays part of it.
  write_file(path("cr.cfg"), "\rQPISlice = \r27\n");
  configure({"-f", path("cr.cfg")});
  EXPECT_EQ(input->QPISlice, 27);
  // Here the carriage return follows the name without a blank, so it becomes its last character
  // and the lookup fails. The message repeats the name with it.
  write_file(path("cr_in_token.cfg"), "QPISlice\r = 27\n");
  EXPECT_EXIT(configure({"-f", path("cr_in_token.cfg")}), testing::ExitedWithCode(44),
              re(" Parsing error in config file: Parameter Name 'QPISlice\r' not recognized."));
}

// Both ends of the permitted size. An empty file holds no tokens and leaves the settings as they
// were.
TEST_F(ParserTest, EmptyFileAndFilesUpToTheSizeLimitAreRead)
{
  write_file(path("empty.cfg"), "");
  configure({"-f", path("empty.cfg")});
  EXPECT_EQ(input->QPISlice, 24);

  std::string text = "QPISlice = 35\n";
  // Pads with blanks to exactly 60000 bytes, the largest size accepted.
  // EveryParserMessageEndsWithStatus44 refuses 60001.
  text += std::string(60000 - text.size(), ' ');
  write_file(path("big.cfg"), text);
  configure({"-f", path("big.cfg")});
  EXPECT_EQ(input->QPISlice, 35);
}

TEST_F(ParserTest, StringsUpTo199CharactersAreKept)
{
  // 199 is the longest value accepted; UnsafeInputsAreRefused covers 200.
  const std::string name(199, 'x');
  configure({"-p", "TraceFile=" + name});
  EXPECT_EQ(std::string(input->TraceFile), name);
}

TEST_F(ParserTest, DoubleAndNegativeValues)
{
  configure({"-p", "FrameRate=25.5", "-p", "ChangeQPBSRefOffset=-3", "-p", "LambdaWeightIslice=1.25"});
  EXPECT_DOUBLE_EQ(input->FrameRate, 25.5);
  EXPECT_EQ(input->ChangeQPBSRefOffset, -3);
  // The key ending in Islice fills the element of the weight table that is indexed by the slice
  // type.
  EXPECT_DOUBLE_EQ(input->LambdaWeight[I_SLICE], 1.25);
}

// The output is compared as a whole, so an additional or missing line fails the test. The "=" is
// shown with a blank on both sides, which is what makes it a token of its own for the parser that
// files use too.
TEST_F(ParserTest, ProgressOutput)
{
  testing::internal::CaptureStdout();
  configure({"-p", "QPISlice", "=", "28"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Setting Default Parameters...\nParsing Configfile " + path("base.cfg") +
                     "...\nParsing command line string 'QPISlice = 28'.\n\n");
}

// A command line that must be refused, with the text expected on stderr and the exit status.
struct Refusal {
  const char *what;
  std::vector<std::string> args;  // after "-d base.cfg" unless own_command_line
  std::string message;
  int status;
  // Set when the row supplies the command line from its first argument, as needed to test "-d"
  // itself. Otherwise configure() puts "-d base.cfg" in front.
  bool own_command_line;
};

// Keeps the refusal tests apart from ParserTest. EXPECT_EXIT runs each row in a child process, so
// one exit does not end the table.
class ParserRefusalTest : public ScratchDir {
protected:
  void expect_refusals(const std::vector<Refusal> &cases)
  {
    for (const Refusal &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.own_command_line)
        EXPECT_EXIT(run_configure(c.args), testing::ExitedWithCode(c.status), re(c.message));
      else
        EXPECT_EXIT(configure(c.args), testing::ExitedWithCode(c.status), re(c.message));
    }
  }
};

// Errors in reading files, in the form of an item, in a value and in the command line share status
// 44, so the message alone tells them apart.
TEST_F(ParserRefusalTest, EveryParserMessageEndsWithStatus44)
{
  write_file(path("unknown.cfg"), "QPISlice = 28\nNoSuchKey = 3\n");
  write_file(path("noequals.cfg"), "QPISlice : 28\n");
  write_file(path("joined.cfg"), "QPISlice=28\nVerbose = 1\n");
  write_file(path("letters.cfg"), "QPISlice = abc\n");
  write_file(path("badrate.cfg"), "FrameRate = fast\n");
  write_file(path("trailing.cfg"), "QPISlice = 28\n\n  QPPSlice = 28abc # not wholly a number\n");
  // Reading just the leading digits would silently turn 1e9 into 1 frame.
  write_file(path("exponent.cfg"), "FramesToBeEncoded = 1e9\n");
  write_file(path("fraction.cfg"), "QPBSlice = 3.5\n");
  // This is 2^32 + 16. Cut to 32 bits it would become 16, a width within the limits, so the
  // overflow has to be noticed while the number is read.
  write_file(path("toobig.cfg"), "SourceWidth = 4294967312\n");
  write_file(path("rate.cfg"), "FrameRate = 25fps\n");
  write_file(path("infinite.cfg"), "LambdaWeightPslice = inf\n");
  // One byte above the accepted size, and blank throughout, so the size is the sole reason for the
  // refusal.
  write_file(path("toolarge.cfg"), std::string(60001, ' '));
  const std::string missing = path("missing.cfg");
  // The "ac" number in a message is the argument's index. Index 0 is the program name and
  // configure() adds "-d" and the base file as 1 and 2, so the first argument of a row is number
  // 3.
  expect_refusals({
      {"missing -f file", {"-f", missing}, "Cannot open configuration file " + missing + ".", 44, false},
      {"missing default file", {"-d", missing}, "Cannot open configuration file " + missing + ".", 44, true},
      {"file above 60000 bytes", {"-f", path("toolarge.cfg")},
       "Unreasonable Filesize 60001 reported by ftell for configuration file " + path("toolarge.cfg") + ".", 44,
       false},
      {"unknown key", {"-f", path("unknown.cfg")},
       " Parsing error in config file: Parameter Name 'NoSuchKey' not recognized.", 44, false},
      {"name=value written as one token", {"-f", path("joined.cfg")},
       " Parsing error in config file: Parameter Name 'QPISlice=28' not recognized.", 44, false},
      {"no '=' in second place", {"-f", path("noequals.cfg")},
       " Parsing error in config file: '=' expected as the second token in each line.", 44, false},
      {"integer not readable", {"-f", path("letters.cfg")},
       " Parsing error: Expected numerical value for Parameter of QPISlice, found 'abc'.", 44, false},
      {"double not readable", {"-f", path("badrate.cfg")},
       " Parsing error: Expected numerical value for Parameter of FrameRate, found 'fast'.", 44, false},
      // A value must be wholly a number of the key's type (the leading number no longer
      // passes); the message names the key, the value and where it stands.
      {"trailing letters", {"-f", path("trailing.cfg")},
       " Parsing error in config file " + path("trailing.cfg") +
           ", line 3: the value '28abc' of Parameter QPPSlice is not an integer of 32 bits.",
       44, false},
      {"exponent for an integer", {"-f", path("exponent.cfg")},
       "line 1: the value '1e9' of Parameter FramesToBeEncoded is not an integer of 32 bits.", 44, false},
      {"fraction for an integer", {"-f", path("fraction.cfg")},
       "line 1: the value '3.5' of Parameter QPBSlice is not an integer of 32 bits.", 44, false},
      {"integer beyond 32 bits", {"-f", path("toobig.cfg")},
       "the value '4294967312' of Parameter SourceWidth is not an integer of 32 bits.", 44, false},
      {"trailing letters of a double", {"-f", path("rate.cfg")},
       "line 1: the value '25fps' of Parameter FrameRate is not a finite number.", 44, false},
      {"infinite double", {"-f", path("infinite.cfg")},
       "the value 'inf' of Parameter LambdaWeightPslice is not a finite number.", 44, false},
      {"trailing letters after -p", {"-p", "QPISlice=28abc"},
       " Parsing error in the command line setting after -p: the value '28abc' of Parameter QPISlice is not an "
       "integer of 32 bits.",
       44, false},
      // The value token 28QPPSlice of the joined group is no number either.
      {"two settings in one -p group", {"-p", "QPISlice=28", "QPPSlice=28"},
       "the value '28QPPSlice' of Parameter QPISlice is not an integer of 32 bits.", 44, false},
      {"stray argument", {"QPISlice=28"},
       "Error in command line, ac 3, around string 'QPISlice=28', missing -f or -p parameters?", 44, false},
      {"-d in second place", {"-d", path("base.cfg")},
       "Error in command line, ac 3, around string '-d', missing -f or -p parameters?", 44, false},
  });
}

TEST_F(ParserRefusalTest, DashDAloneIsAStrayArgument)
{
  // The default file has to exist: "-d" without a name is not taken as the default option, so
  // encoder.cfg is read first and the argument is refused afterwards.
  write_file(path("encoder.cfg"), "SliceArgument = 1\n");
  // chdir() runs in the child process together with the configuration, so the directory of the
  // test process stays as it is. No arguments are added in front here, hence index 1.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0)
          exit(1);
        run_configure({"-d"});
      },
      testing::ExitedWithCode(44), re("Error in command line, ac 1, around string '-d', missing -f or -p parameters?"));
}

// Inputs that would exceed a fixed size or lack an expected part. Where a limit is a number, the
// largest accepted amount is tested as well, here or in ParserTest.
TEST_F(ParserRefusalTest, UnsafeInputsAreRefused)
{
  std::string many;
  // Three tokens a line: 3334 * 3 = 10002, the first count of whole items above 10000.
  for (int i = 0; i < 3334; i++)
    many += "QPISlice = 28\n";  // 10002 tokens
  write_file(path("many.cfg"), many);
  std::string exactly;
  // 3333 * 3 = 9999, and the single name added below fills the last place. A lone token at the end
  // is ignored, so the file is still valid.
  for (int i = 0; i < 3333; i++)
    exactly += "QPISlice = 29\n";
  exactly += "Verbose";  // 10000 tokens
  write_file(path("exactly.cfg"), exactly);
  write_file(path("novalue.cfg"), "QPISlice = 28\nQPPSlice =\n");
  write_file(path("longname.cfg"), "TraceFile = " + std::string(200, 'y') + "\n");

  // The "=" signs are counted because a blank is put on both sides of each one, so the joined text
  // grows with their number.
  std::vector<std::string> long_p = {"-p", "TraceFile=a"};
  for (int i = 0; i < 499; i++)
    long_p.push_back("=");  // with the one in "TraceFile=a", 500

  expect_refusals({
      {"more than 10000 tokens", {"-f", path("many.cfg")},
       " Parsing error in config file: more than 10000 items in one configuration text.", 44, false},
      {"name and '=' without a value", {"-f", path("novalue.cfg")},
       " Parsing error in config file: Parameter QPPSlice has no value after '='.", 44, false},
      {"-f as the last argument", {"-f"},
       "Error in command line, ac 3, '-f' is not followed by a configuration file name.", 44, false},
      {"string of 200 characters", {"-f", path("longname.cfg")},
       " Parsing error in config file: Value of Parameter TraceFile is longer than 199 characters.", 44, false},
      {"string of 200 characters after -p", {"-p", "TraceFile=" + std::string(250, 'z')},
       " Parsing error in config file: Value of Parameter TraceFile is longer than 199 characters.", 44, false},
      {"-p group with 500 '='", long_p,
       "Error in command line, ac 3, the setting after -p holds too many '=' (500, at most 499).", 44, false},
  });

  // The token list holds exactly 10000.
  configure({"-f", path("exactly.cfg")});
  // The file was read in full and its settings took effect, so 10000 itself is accepted.
  EXPECT_EQ(input->QPISlice, 29);
  // 499 "=" still fit the buffer: the group is read (and is just a bad setting).
  long_p.pop_back();
  // The text now splits into TraceFile, "=", a, and then more "=". The first three make a complete
  // item, so the next "=" stands in the place of a name and is refused by the lookup, not by the
  // count.
  EXPECT_EXIT(configure(long_p), testing::ExitedWithCode(44),
              re(" Parsing error in config file: Parameter Name '=' not recognized."));
}

// An argument that begins with "-h" asks for the usage text, whatever follows in it, and also
// after other settings.
TEST_F(ParserRefusalTest, HelpPrintsUsageWithStatus255)
{
  const std::string usage = re("\n   brovan [-h] [-d defenc.cfg]");
  EXPECT_EXIT(run_configure({"-h"}), testing::ExitedWithCode(255), usage);
  EXPECT_EXIT(run_configure({"-help", "x", "y"}), testing::ExitedWithCode(255), usage);
  EXPECT_EXIT(configure({"-p", "QPISlice=28", "-hx"}), testing::ExitedWithCode(255), usage);
  // In first place -h wins even before the default file is looked for.
  EXPECT_EXIT(run_configure({"-h", "-d", path("missing.cfg")}), testing::ExitedWithCode(255), usage);
}

// Map is a table ended by a row without a name. Its order matters to other code: the limit checks
// and the parameter display follow it.
TEST(ParameterMap, HoldsEveryKeyOnceWithItsDefault)
{
  int rows = 0;
  // Names are compared without case, as the lookup does. Two keys that differ in case alone would
  // leave the second one out of reach.
  for (; Map[rows].name != nullptr; rows++)
    for (int j = 0; j < rows; j++)
      EXPECT_NE(strcasecmp(Map[rows].name, Map[j].name), 0) << Map[rows].name;
  EXPECT_EQ(rows, 164);
  EXPECT_EQ(Map[rows].type, -1);
  EXPECT_STREQ(Map[0].name, "ProfileIDC");
  EXPECT_STREQ(Map[163].name, "AdaptRndWFactorBNRef");
  EXPECT_EQ(parameter_name_to_map_index("frameRATE"), 2);
  // The beginning of a name is no match; -1 means not found.
  EXPECT_EQ(parameter_name_to_map_index("Frame"), -1);

  // Clearing the record first makes sure that the values below come from the defaults and not from
  // an earlier test.
  memset(&configinput, 0, sizeof configinput);
  init_default_parameters();
  EXPECT_EQ(configinput.ProfileIDC, 88);
  EXPECT_EQ(configinput.SliceArgument, 0);
  EXPECT_EQ(configinput.NumberofLeakyBuckets, 2);
  EXPECT_EQ(configinput.RestrictSearchRange, 2);
  EXPECT_DOUBLE_EQ(configinput.FrameRate, 30.0);
  EXPECT_DOUBLE_EQ(configinput.LambdaWeight[P_SLICE], 0.68);
  EXPECT_DOUBLE_EQ(configinput.LambdaWeight[5], 1.5);
  EXPECT_STREQ(configinput.InputFile, "");

  // Every default lies within its own limits, but for SliceArgument.
  for (int i = 0; Map[i].name != nullptr; i++) {
    const ParameterMapEntry &m = Map[i];
    // Strings (type 1) and keys with param_limits 0 have no limits to compare. The default of
    // SliceArgument is 0, below its minimum of 1, which forces a configuration to set it.
    if (m.type == 1 || m.param_limits == 0 || strcmp(m.name, "SliceArgument") == 0)
      continue;
    // place is an untyped address, and the type of the row decides whether an int or a double is
    // read from it.
    double v = m.type == 0 ? *(int *)m.place : *(double *)m.place;
    EXPECT_GE(v, m.min_limit) << m.name;
    // With param_limits 2 there is a lower limit alone, so max_limit is not compared.
    if (m.param_limits != 2) {
      EXPECT_LE(v, m.max_limit) << m.name;
    }
  }
}

// The first index is 1 for the keys ending in Ref and 0 for those ending in NRef; the second is
// the slice type. Different values for the six keys reveal any two that are swapped.
TEST_F(ParserTest, AdaptiveRoundingKeysFillTheirTableEntries)
{
  configure({"-p", "AdaptRndWFactorIRef=1", "-p", "AdaptRndWFactorPRef=2", "-p", "AdaptRndWFactorBRef=3", "-p",
             "AdaptRndWFactorINRef=5", "-p", "AdaptRndWFactorPNRef=6", "-p", "AdaptRndWFactorBNRef=7", "-p",
             "ScalingListPresentFlag7=2", "-p", "ProfileIDC=100"});
  EXPECT_EQ(input->AdaptRndWFactor[1][I_SLICE], 1);
  EXPECT_EQ(input->AdaptRndWFactor[1][P_SLICE], 2);
  EXPECT_EQ(input->AdaptRndWFactor[1][B_SLICE], 3);
  EXPECT_EQ(input->AdaptRndWFactor[0][I_SLICE], 5);
  EXPECT_EQ(input->AdaptRndWFactor[0][P_SLICE], 6);
  EXPECT_EQ(input->AdaptRndWFactor[0][B_SLICE], 7);
  // No key in this list fills the SP and SI entries, and they stay 0.
  EXPECT_EQ(input->AdaptRndWFactor[0][SP_SLICE], 0);
  EXPECT_EQ(input->AdaptRndWFactor[1][SI_SLICE], 0);
  EXPECT_EQ(input->ScalingListPresentFlag[7], 2);
}

} // namespace
