#pragma once

// Sharing blocks and leaving holes write at an offset, which is safe only while no other program
// can write to the output. The kernel proves that with a write lease and signals the tool as
// soon as someone else opens the file; the tool then sets O_APPEND again and lets go. While the
// lease is held O_APPEND is off, and every offset write the tool makes is either refused by the
// kernel once O_APPEND is back (a clone, a splice) or turned by it into a plain append (pwrite).

// Takes the lease on the open output, if it is not held already, and clears O_APPEND. False on
// file systems where a lease proves nothing, where the kernel refuses (the file is open
// elsewhere, is not the caller's), and once another program has taken the output from the tool
// in this run: the output then stays append-only.
bool holdOutputAlone(int fd);

// True while the lease is held.
bool outputHeldAlone();

// Sets O_APPEND again and gives the lease up, so that others need not wait for the tool.
void letOutputGo();

// Around a change that O_APPEND cannot refuse (a hole punched on XFS): between the two calls the
// lease is neither given up to another program nor to a stop, so a check that it is held stays
// true until the change is made. Only SIGSTOP, which no program can hold off, can outlast it.
void holdLeaseSignals();
void releaseLeaseSignals();
