#include "helper/LHelperProcess.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/application/LApplication.h"

LOptCPU gLOptCPU;

namespace {

std::atomic<bool> bLLibExceptionAlreadyTrapped{false};

// Fault signals end the process with 666. A handler that returned from SIGILL, SIGSEGV, SIGBUS or
// SIGFPE would run the faulting instruction again and spin for ever, so every fault ends it, also
// one that comes after the first (another thread faulting at the same time). SIGQUIT only marks
// that a signal came.
void LDebugSignalHandler(int signal, siginfo_t*, void*) {
  bool first = !bLLibExceptionAlreadyTrapped.exchange(true);
  if (signal == SIGQUIT) return;
  (void)first;
  _exit(666);
}

// SIGINT and SIGTERM are taken by a thread of their own (they are blocked everywhere else), so that
// the application's termination, with the destruction of the encoders, runs on the main thread and
// outside a signal handler.
void LIntTermSignalHandler(int) { LEndHelper(); }

void InstallHandler(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void DetectProcessorFeatures() {
  __builtin_cpu_init();
  gLOptCPU.gbOptCPUSupportMMX = __builtin_cpu_supports("mmx");
  gLOptCPU.gbOptCPUSupportSSE = __builtin_cpu_supports("sse");
  gLOptCPU.gbOptCPUSupportSSE2 = __builtin_cpu_supports("sse2");
  gLOptCPU.gbOptCPUSupportSSE3 = __builtin_cpu_supports("sse3");
  gLOptCPU.gbOptCPUSupportRun = true;
}

}  // namespace

void LEndHelper() {
  alarm(kLHelperEndingSeconds);  // the default action of SIGALRM ends the process
  LApplicationTerminate();
}

void LKeepFreedPicturesMapped() {
  // Every frame passes through a few picture-sized buffers. Left to the allocator's defaults they
  // are mapped and unmapped for each frame, and the kernel zeroes every page anew: a third of the
  // helper's time at 1080p. Kept in the heap, freed buffers are reused as they are.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

void LRaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void LInitialiseHelperProcess() {
  LRaiseDescriptorLimit();
  LKeepFreedPicturesMapped();
  // One heap for every thread: memory freed by the connection and encoder threads then lies where
  // malloc_trim can give it back once the last encoder goes (the heaps of other threads keep
  // their free top for ever with the trim threshold above).
  mallopt(M_ARENA_MAX, 1);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &ignore, nullptr);
  for (int signal : {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS}) InstallHandler(signal, LDebugSignalHandler);

  // Blocked here, before any other thread exists, so that every thread inherits the mask.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  std::thread([endSignals] {
    int signal = 0;
    while (sigwait(&endSignals, &signal) != 0) {
    }
    LIntTermSignalHandler(signal);
  }).detach();

  DetectProcessorFeatures();
}
