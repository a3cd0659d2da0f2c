// Starting the worker when the contributor logs on, with no installer and
// no rights beyond the user's own.
// Windows: one value of the current user's Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), which the shell
// starts at each logon; nothing else is written.
// POSIX: the system's own service manager does this (the installed user
// service), so there is no entry here: autostartSupported() is false and
// the other calls fail.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tessarock {

// The name of the worker's value in the Run key.
inline constexpr char kAutostartValueName[] = "Tessarock Worker";
inline constexpr char kAutostartKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Whether this system keeps a logon entry that the worker writes itself.
bool autostartSupported();

// The command line the entry holds now; nullopt when there is none.
// Errors: the key could not be read.
Result<std::optional<std::string>> autostartCommand();

// Makes the entry hold `command`, replacing what it held.
Status setAutostartCommand(const std::string& command);

// Removes the entry: true when there was one, false when there was none.
Result<bool> removeAutostart();

// The command line that starts `exePath`: the path in double quotes, so
// that one with blanks ("C:\Program Files\...") stays one word.
std::string autostartCommandFor(const std::string& exePath);

// The program an entry's command line starts: the quoted first word, or the
// whole line when it is not quoted.
std::string autostartProgramOf(const std::string& command);

}  // namespace tessarock
