// Whether an output about to be created with truncation would destroy a file that is read.
#pragma once

// True when the two names reach the same regular file (device and inode: also through links
// and other spellings of the path), or are the same name of a file that does not exist yet
// (the output would then be read back as the input). Devices such as /dev/null lose nothing by
// being written and are never the same file.
bool names_same_file(const char *a, const char *b);
