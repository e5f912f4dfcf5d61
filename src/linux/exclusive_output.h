#pragma once

// Sharing blocks and leaving holes write at an offset, which is safe only while no other program
// can write to the output. The kernel proves that with a write lease and signals the tool as
// soon as someone else opens the file; the tool then lets go. The lease is held only around the
// tool's own writes of one piece (or one clone), never while it reads or waits, so that nobody
// waits for the tool longer than those writes. While it is held O_APPEND is off and every write
// is made at an offset by a call that the kernel refuses once O_APPEND is back on (a splice from
// a pipe, a clone): the lease's signal puts it back, so a call made after another program asked
// fails rather than land on that program's bytes. Plain writes go out with O_APPEND on.

#include "system.h"

#include <csignal>

// Whether the output could be held now: on a file system where a lease proves it the tool's
// alone, and as long as no other program took it from the tool and the kernel did not refuse.
// Zeros are owed as a hole only then.
bool outputMayBeHeld(int fd);

// True while the lease is held.
bool outputHeldAlone();

// A stretch of offset writes under one take of the lease. beginOffsetWrites takes the lease, asks
// the output's end anew (others may have appended while the tool did not hold it) and turns
// O_APPEND off; open is false where the output cannot be held, and the caller appends plainly.
// Each call that writes at an offset is timed by startOffsetCall and endOffsetCall: the kernel
// takes a lease by force only once the lease-break time in force has passed since another
// program asked, so a call that returned sooner than the smallest time in force during the
// stretch, or during which nobody asked, ran under the lease. endOffsetWrites puts O_APPEND back,
// lets the lease go and answers whether every call ran under it: false means their bytes may lie
// on another program's. It does nothing for a stretch that is not open.
struct OffsetWrites {
    bool open;
    double breakBefore;  // the lease-break time in force at the start, in seconds
    double longestAsked; // the longest call during which another program asked; 0: none
};
struct OffsetCall {
    double start; // seconds, on a clock that counts a suspend
    int breaksBefore;
};
OffsetWrites beginOffsetWrites(OutputEnd &end);
OffsetCall startOffsetCall();
void endOffsetCall(OffsetWrites &writes, const OffsetCall &call);
bool endOffsetWrites(int fd, OffsetWrites &writes);

// Around a change that O_APPEND cannot refuse (a hole punched on XFS), inside an offset write:
// between the two calls the lease is neither given up to another program nor to a stop, so a
// check that it is held stays true until the change is made. Each hold keeps the mask it found
// and its release puts that back, so holds nest: an inner release leaves the outer hold's
// signals blocked.
struct SignalHold {
    sigset_t before;
};
SignalHold holdLeaseSignals();
void releaseLeaseSignals(const SignalHold &hold);
