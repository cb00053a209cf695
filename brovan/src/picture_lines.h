// The line printed on standard output for each coded frame, by picture kind and Verbose.
#pragma once

void print_nvb_line(int time_ms, int me_time_ms);
void print_first_picture_line(int time_ms, int me_time_ms);
void print_i_picture_line(int time_ms, int me_time_ms);
void print_sp_picture_line(int time_ms, int me_time_ms);
void print_rb_picture_line(int time_ms, int me_time_ms);
void print_b_picture_line(int time_ms, int me_time_ms);
void print_p_picture_line(int time_ms, int me_time_ms);
