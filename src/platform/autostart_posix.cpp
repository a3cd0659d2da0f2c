/*
 * Answers no to autostartSupported() and fails the other three calls with the one error from
 * noEntry(), touching nothing on the system.
 */
#include "platform/autostart.h"

namespace tessarock {
namespace {

Error noEntry() { return Error("this system has no logon entry for the worker to write"); }

}  // namespace

bool autostartSupported() { return false; }

Result<std::optional<std::string>> autostartCommand() { return fail(noEntry()); }

Status setAutostartCommand(const std::string&) { return fail(noEntry()); }

Result<bool> removeAutostart() { return fail(noEntry()); }

}  // namespace tessarock
