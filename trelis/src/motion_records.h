// Which macroblocks of the picture being decoded have had their motion records written, for a
// picture that came without zeroed records: the others are zeroed when it is finished.
#pragma once

// A new picture of mb_count macroblocks: none written yet.
void forget_motion_records_written(int mb_count);
// Reading macroblock mb_addr's type has written its motion records.
void note_motion_records_written(int mb_addr);
// Whether mb_addr's records were written, and how many macroblocks the notes cover.
int motion_records_written(int mb_addr);
int motion_records_noted(void);
