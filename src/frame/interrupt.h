// Interrupts (SIGINT, SIGTERM; Windows: Ctrl+C, Ctrl+Break) that end a run
// in order: the first one ends the waits that watch for it, so that the run
// can stop receiving and say what it could not write; a second one ends the
// process at once.
#pragma once

#include <cstdint>

#include "platform/os_types.h"

namespace frame {

// Catches the first interrupt from now on. False if it cannot be caught: it
// then ends the process as before.
bool CatchInterrupts();
bool Interrupted();
// Readable once interrupted; kInvalidSocket while nothing is caught.
TSocket InterruptHandle();
// The handles behind InterruptHandle(), for a wait that ends with the run
// and may share them: signalling writeEnd makes it readable as an interrupt
// would, but Interrupted() stays false. False while nothing is caught. They
// stay open until the process ends.
bool InterruptWake(TSocket& readEnd, TSocket& writeEnd);
// Sleeps ms, or until an interrupt; true if one came.
bool SleepUnlessInterrupted(int64_t ms);
// The part of a wait with leftMs to go to ask the system for at once. A
// timed wait may end late by a thousandth of its length (Linux gives poll
// that much slack: 1.5 ms of a 1.5 s wait), so one longer than a second
// stops short by that, and the rest is waited for on its own, with next to
// no slack.
int64_t SliceShortOfSlack(int64_t leftMs);
// After an interrupt: ends the process as that interrupt would have.
void EndIfInterrupted();

}  // namespace frame
