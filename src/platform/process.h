// Running a program to completion: arguments passed as they are, never
// through a shell; standard input fed from memory; standard output and
// standard error collected apart, up to a cap; a deadline after which the
// program and everything it started are terminated.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarock {

// How a program is to be run, beyond what and until when.
struct ProcessOptions {
  // Asked throughout the run (at least every 100 ms), also after the child
  // has exited while its outputs are still open; once it returns true the
  // run ends as at the deadline.
  std::function<bool()> cancelled;
  // Runs the child below normal priority (nice 10 on POSIX, the
  // below-normal priority class on Windows).
  bool lowPriority = false;
  // Standard output or standard error growing past this many megabytes
  // ends the run (the child's group with it) with the error
  // "... standard output larger than N MB". The ranking script prints one
  // JSON object that repeats the candidates of its input (a handful of
  // numbers each) with two scores each: kilobytes for a real scan. A
  // traceback is smaller still. 32 MB is far beyond any honest run, while two
  // such buffers stay a small part of a contributor's memory.
  std::size_t outputCapMB = 32;
};

// How a started program ended, and what it wrote.
struct ProcessResult {
  // The program's exit status; 1 when the run was ended at the deadline;
  // -1 when a signal other than ours ended it (see `signal`).
  int exitStatus = 0;
  // The signal that ended the program (POSIX only, never our deadline kill),
  // else 0.
  int signal = 0;
  // True when the deadline passed before the run was over: before the
  // program ended, or before its outputs closed after it.
  bool timedOut = false;
  // True when the caller's `cancelled` ended the program (exitStatus 1, as
  // at the deadline).
  bool cancelled = false;
  std::string out;
  std::string err;
};

// Success when the program exited with status 0; otherwise the error
// "exit status N" (a deadline termination reads "exit status 1"; on Windows
// N is the unsigned exit code) or, for a signal, "signal: NAME" in lower case
// ("signal: killed").
Status exitError(const ProcessResult& result);

// The full path of the program `name`.
//
// A name with a directory part is taken as it is. Any other name is looked up
// in the directories of PATH, in order; on Windows each directory is tried
// with the extensions of PATHEXT (".com;.exe;.bat;.cmd" when PATHEXT is unset
// or empty), and a name that already ends in one of them is tried bare first.
// A PATH entry that is empty, ".", or otherwise relative stands for the
// current directory or a place below it and is skipped, so a program found
// only through the current directory is refused.
//
// Errors: `exec: "NAME": executable file not found in $PATH` (%PATH% on
// Windows) when no directory holds it (or, when only a skipped entry does,
// `exec: "NAME": cannot run executable found relative to current directory`);
// `exec: "NAME": <reason>` when a name with a directory part is not an
// executable file.
Result<std::string> findProgram(const std::string& name);

// Starts `program` (looked up with findProgram) with `args` as its arguments
// after the program itself, which the child sees under its resolved path;
// the child inherits the environment, the current directory and nothing else
// of ours (every other handle is closed to it). On Windows the command line
// is quoted for the C runtime's parser, and a .bat or .cmd program runs under
// the command interpreter (an argument holding '"' or '%' is refused there).
// Writes `stdinData` to its standard input and then closes it (a child that
// stops reading is not an error); collects standard output and standard
// error until they close, concurrently, so no amount of output blocks.
//
// The child runs in a group of its own (a process group on POSIX, a job on
// Windows). When the child ends, whatever it left running in that group is
// terminated. The run is over once the child has ended and both outputs are
// closed; something outside the group (a process in a session of its own,
// one given a copy of the pipes) can hold them open past the child's end,
// and the deadline, `cancelled` and the cap then apply as before it. When
// `deadline` passes first, the whole group is terminated, the child is
// reaped, and the result has exitStatus 1 and timedOut set; the output
// written up to then is kept (what the pipes hold; a writer outside the
// group is not waited for).
//
// Returns a ProcessResult once the child has been started, whatever its exit
// status: the caller judges the status (exitError) with the output at hand.
// Errors for failures before or around the start (the lookup messages of
// findProgram, pipes, the start itself), for an output past the cap, and for
// any failed wait: an exit status that could not be read is never taken for
// a success. On POSIX a run is refused before the start while SIGCHLD is
// ignored (the kernel would reap the child and lose its status). The child
// never outlives a returned error, except when a wait failed: then the child
// may already have been reaped by someone else, and its process group is not
// signalled, as its id may belong to someone else by then.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view stdinData,
                                 std::chrono::steady_clock::time_point deadline,
                                 const ProcessOptions& options = {});

}  // namespace tessarock
