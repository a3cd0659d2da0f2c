// What standard output is connected to, for output that changes with it
// (a progress line that rewrites itself on a terminal, and a line now and
// then when the output goes to a file or a service's journal).
#pragma once

namespace tessarock {

// True when standard output is an interactive terminal or console window.
bool stdoutIsTerminal();

// True when standard input is an interactive terminal or console window
// (not a file, a pipe, /dev/null or nothing at all).
bool stdinIsInteractive();

// Moves the cursor back to the start of the current line, so that the next
// consoleWrite overwrites it. consoleWrite itself escapes a lone carriage
// return: text from outside must never rewrite a line.
void consoleReturnToLineStart();

}  // namespace tessarock
