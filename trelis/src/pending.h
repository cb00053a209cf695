// Services that decoder control calls but that other subsystems provide: reference lists,
// co-located motion, deblocking, the macroblock layer, concealment and CABAC. Until those
// modules exist, pending.cpp stands in for them; each declaration moves to its module's header
// when that module is built.
#pragma once

#include "global.h"
#include "parsetcommon.h"

// Reference lists and co-located motion have their modules.
#include "colocated.h"
#include "lists.h"

// Deblocking, the macroblock layer and the scaling lists have their modules.
#include "loopFilter.h"
#include "macroblock.h"
#include "transform.h"

void lost_element_mark(int kind);

// Concealment has its modules.
#include "erc_api.h"
#include "erc_do_i.h"
#include "erc_do_p.h"

// CABAC has its modules.
#include "arideco.h"
#include "cabac.h"
