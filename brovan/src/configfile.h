// Command line, configuration files and the parameter map of the encoder, with the derived
// settings and consistency checks that complete the configuration.
#pragma once

#include "global.h"

// One configuration key: its name, the field of the staging copy it fills, its type (0 int,
// 1 string, 2 double), its default, and its limit class (0 none, 1 [min, max], 2 >= min,
// 3 QP range [min - bit-depth offset, max]) with the bounds.
struct ParameterMapEntry {
  const char *name;
  void *place;
  int type;
  double default_value;
  int param_limits;
  double min_limit;
  double max_limit;
};

enum {
  MAX_CONFIG_ITEMS = 10000,        // tokens of one configuration text
  MAX_CONFIG_FILE_SIZE = 60000,    // bytes of one configuration file
};

// The map, in display and test order, ended by a row with a null name.
extern ParameterMapEntry Map[];

// The copy the parser writes; copied over *input after every configuration text.
extern EncoderSettings configinput;

// Reads the command line and the configuration files into the encoder's settings, then
// derives and checks them; returns only with a complete, valid configuration.
void Configure(int ac, char *av[]);

// A newly allocated, zero-terminated copy of a text file (CR LF line ends read as LF), or
// null with the reason in error_text. The caller frees it.
char *GetConfigFileContent(const char *Filename);

// Tokenises the text in place, stores its items into the staging copy and copies that over
// *input.
void parse_config_content(char *buf, int bufsize);

// Index of the first map row whose name matches without regard to case, or -1.
int parameter_name_to_map_index(const char *s);

void init_default_parameters(void);
void display_encoder_parameters(void);

// Prints the usage text on standard error and ends the process with status -1.
[[noreturn]] void print_encoder_usage(void);

// Tests every map row against its limits on the staging copy; returns only if all pass.
void test_encoder_params(int bitdepth_qp_scale);

// Derives the settings no key gives, opens the source and reconstruction files, reads the
// slice group file and refuses unsupported combinations.
void PatchInp(void);

// ceil(log2 n) for n >= 1.
int ceil_log2(int n);

void check_profile_constraints(void);
void check_level_constraints(void);

// Stretches the frame counts for enhancement-layer sub-sequences.
void scale_frame_counts_for_subsequences(void);
