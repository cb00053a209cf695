// Motion vectors of the motion-free modes: the P_Skip vector and the spatial or temporal
// direct vectors, reference indices and directions of a B macroblock.
#pragma once

// Writes the P_Skip vector into motion_vectors at block type 0, list 0, reference 0.
void find_skip_mode_motion_vector(void);
// Fills the direct vectors (block type 0), direct_ref_idx and direct_pdir of the macroblock.
void get_direct_motion_vectors(void);
