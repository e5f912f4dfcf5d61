#pragma once

// Sharing blocks and leaving holes write at an offset, which is safe only while no other program
// can write to the output. The kernel proves that with a write lease and signals the tool as
// soon as someone else opens the file; the tool then lets go. The lease is held only around the
// tool's own writes of one piece (or one clone), never while it reads or waits, so that nobody
// waits for the tool longer than those writes. Data always goes out through O_APPEND; O_APPEND
// is off only for the one call that writes at an offset (placing data past a hole, sharing
// blocks), and a call made after the lease's signal arrived finds it back on and is refused by
// the kernel.

#include "system.h"

#include <csignal>

// Whether the output could be held now: on a file system where a lease proves it the tool's
// alone, and as long as no other program took it from the tool and the kernel did not refuse.
// Zeros are owed as a hole only then.
bool outputMayBeHeld(int fd);

// Takes the lease on the output and asks its end anew, since others may have appended while the
// tool did not hold it. False where the output cannot be held: the caller appends plainly.
bool holdOutputEnd(OutputEnd &end);

// True while the lease is held.
bool outputHeldAlone();

// Gives the lease up, so that others need not wait for the tool.
void letOutputGo();

// Around the one call that writes at an offset. beginOffsetWrite clears O_APPEND while the lease
// is held (cleared false otherwise: the caller appends instead), and what it saw goes to
// endOffsetWrite, which sets O_APPEND again and answers whether the call ran under the lease:
// the kernel takes a lease by force only once the lease-break time in force has passed since
// another program asked, so a call that returned sooner than the smallest time in force during
// it, or during which nobody asked, did. False means its bytes may lie on another program's.
struct OffsetWrite {
    bool cleared;
    double start;       // seconds, on a clock that counts a suspend
    double breakBefore; // the lease-break time in force at the start
    int breaksBefore;   // other programs' requests counted at the start
};
OffsetWrite beginOffsetWrite(int fd);
bool endOffsetWrite(int fd, const OffsetWrite &write);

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
