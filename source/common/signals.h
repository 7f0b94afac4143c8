// The launcher's signal policy while it owns a work directory: which
// signals it holds, which it passes on to the application, and which stop
// the first phase before the application starts.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace zot {

// The signals held blocked from the start of the extraction until the
// process ends: those whose default action would end it, unless it was
// started ignoring them. The same set is passed on to the application.
sigset_t forwardedSignals();

// Waits for the child `pid`, passing on the signals of `forwarded` (blocked
// by the caller) that another process sent to this one. The child's exit
// code, 128 + the signal that ended it, or -1 after a message when it
// cannot be waited for. `*endedBy` is the signal that ended the child, or
// 0 when it exited or was not waited for.
int waitChild(pid_t pid, const sigset_t &forwarded, int *endedBy);

// Whether a signal of `forwarded` that asks this process to stop is pending:
// one another process sent, or one the terminal raised (an interrupt key).
// What this process raised against itself (a write to a closed pipe, past
// the file-size limit) is taken and dropped. The signal found is taken and
// remembered: stopSignal() gives it. Cheap enough to call between entries
// and between the chunks of one entry.
bool stopRequested(const sigset_t &forwarded);

// The signal that stopRequested() took, or 0.
int stopSignal();

// Ends this process by `sig` as its default action would, so that the
// caller sees it ended by that signal (status 128 + sig in a shell), and
// without a core file of its own: the process only passes on how it was
// asked to end, or how its application ended.
[[noreturn]] void endBySignal(int sig);

}  // namespace zot
