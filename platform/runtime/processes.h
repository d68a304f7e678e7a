// Starting and recognising processes, for the stand-ins that run programs of their own
// (launchd's supervisors and jobs, extension processes, tasks).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace platform {

// A live process's start time (clock ticks since boot, field 22 of /proc/<pid>/stat); 0
// when it is gone or only a zombie is left. With the process id it names one process: an
// id used again later has another start time.
uint64_t ProcessStartTime(pid_t pid);
// The calling process's own start time, as ProcessStartTime tells it, with
// async-signal-safe calls only (for a forked child); 0 when it cannot be read.
uint64_t OwnStartTime();

// For a forked child about to execute a program: default handling of every signal and an
// empty signal mask, whatever the parent did with its own. Async-signal-safe.
void RestoreDefaultSignals();

// Ends what is left of a session whose leader has ended, such as the session of a process
// started by StartDetached (its leader, the first fork, ends at once): SIGTERM to every
// process in it, SIGKILL to those still there after `timeoutSeconds`, and waits for them
// to go. Each process is signalled only after it was found, by a descriptor of its own, to
// be in the session still. Nothing is done when the number is not positive or a process
// leads the session (the number then names another session: while a session has members
// its number is nobody's process id). True when anything of the session was still running.
bool EndLeaderlessSession(pid_t session, double timeoutSeconds);

// Sets up `attr` (initialised) so that the spawned program starts with default handling
// of every signal and an empty signal mask, whatever the parent did with its own.
// `moreFlags` are further POSIX_SPAWN_* flags for what the caller set up on `attr`.
void SpawnWithDefaultSignals(posix_spawnattr_t* attr, short moreFlags = 0);

// What became of StartDetached.
struct DetachedStart {
  enum Outcome {
    kStarted,        // `pid` runs `run` (or the program `run` executed)
    kCannotPrepare,  // /dev/null or the report pipe could not be opened
    kCannotFork,     // the caller could not fork
    kFailed,         // the detached process itself could not be made, or `run` reported a failure
  };
  Outcome outcome = kFailed;
  pid_t pid = 0;
  int error = 0;  // the errno of the failure (ECHILD when the detached process told none)
};

// Starts a process detached from the caller: a grandchild in a session of its own (so
// it is nobody's child here and outlives the caller), standard input from /dev/null,
// standard output and error appended to `logFd` (left open for the caller to close),
// working folder "/", and no other descriptor of the caller's but `report`, the writing
// end of a close-on-exec pipe back to the caller. In it `run(report)` is called, which
// must not return: it executes a program, or runs code of its own, closing `report` once
// under way, and ends with _exit. StartDetached waits only until the pipe is closed.
//
// `run` is called after fork: when the caller may have other threads, it makes only
// async-signal-safe calls (prepare everything, the environment included, beforehand).
//
// `keepFd` (optional) is one more descriptor of the caller's that the detached process
// keeps, as it is (a close-on-exec one goes when `run` executes a program): a lock file's
// descriptor, say, keeps that lock held until the detached process is under way, even when
// the caller ends first.
DetachedStart StartDetached(int logFd, const std::function<void(int report)>& run, int keepFd = -1);

// For `run`: tells the caller that the start failed with `error` (an exec's errno, say)
// before the process ends.
void ReportDetachedFailure(int report, int error);

}  // namespace platform
