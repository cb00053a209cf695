// Picture coding driver of the encoder, its NAL output and its fatal exit.
#pragma once

#include "../../common/fatal.h"
