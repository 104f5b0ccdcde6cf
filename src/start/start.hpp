// The start sequence: command line, folders, log, single-instance rule, the two listeners.
#pragma once

#include <string>

namespace start {

// The per-user data folder: LOCALAPPDATA (or the temporary folder) joined with "Brimvale".
// Computed anew at each call; not created here.
std::string dataDir();

// Prepares "hub.log" in the data folder (moving a log over 1 MiB aside as "hub.log.old").
void setupLog();

// Logs `text`, shows it in a warning box and ends the process with status 1.
[[noreturn]] void fatal(const std::string& text);

// Runs the hub; answers the process's exit status.
int runHub(int argc, char** argv);

}  // namespace start
