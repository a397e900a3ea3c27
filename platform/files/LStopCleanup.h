#pragma once
// What a program that writes files does when it is stopped: SIGINT, SIGTERM and SIGHUP remove the
// temporary files it registered (and outputs renamed into place by a commit of several files that
// is not complete), then end the process by the same signal, which its parent sees as status
// 128 + signal. SIGXFSZ is ignored, so that a write past the file size limit fails with EFBIG and
// is reported like any other write error instead of killing the process with the file half written.
//
// The registry is a fixed table the signal handler reads without locks or allocation; every
// temporary output (LTemporaryOutput) and every whole-file replacement (LReplaceFileContents)
// registers itself, in any program. Only programs that install the handlers act on it.

// Installs the handlers; once per program, early in main.
void LInstallStopHandlers();

// While registered, a stop removes `temporary`, or, when that is gone because it was renamed into
// place and `final` is not empty, `final` (a commit of several files that did not finish). Returns
// the slot, or -1 when the table is full or a name does not fit (the file is then left by a stop).
int LStopCleanupAdd(const char* temporary, const char* final);
void LStopCleanupDrop(int slot);
