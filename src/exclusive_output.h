#pragma once

// Writing at an offset, or changing the output's size, is safe only while no other program has
// the output open: otherwise its appends could be overwritten. The kernel proves that with a
// write lease, and tells the tool by a signal as soon as someone else opens the file; the tool
// then lets go at once and appends like everybody else.

// Takes the lease on the open output and clears O_APPEND, so that the kernel's copy and block
// sharing may write at the end the tool knows. False where the kernel refuses (the file is open
// elsewhere, is not the caller's, or its file system has no leases): the output stays append-only.
bool holdOutputAlone(int fd);

// True while the lease is held. Once another open of the output has asked for it, O_APPEND is
// set again and the lease released, and this stays false for the rest of the run.
bool outputHeldAlone();

// A new size is a change that O_APPEND cannot guard. Between these two calls the lease is not
// given up, so the output stays the tool's alone from the check to the change; the first tells
// whether it is held.
bool keepOutputAlone();
void letOutputGo();
