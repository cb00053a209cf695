// The unit tests run the decoder's modules without its start-up: the fatal exit they reach
// takes the same steps as the program's.
#include <gtest/gtest.h>

#include "trelis.h"

namespace {
class FatalExitSteps : public ::testing::Environment {
public:
  void SetUp() override { install_fatal_exit_steps(); }
};

const ::testing::Environment *const fatal_exit_environment =
    ::testing::AddGlobalTestEnvironment(new FatalExitSteps);
} // namespace
