// The running process: its program file and start arguments, replacing it with a new
// program, and starting a program through the Windows shell.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velmora::platform {

// The absolute path of the running program's file (UTF-8). Read it before the file
// may be replaced: afterwards the system may report it as deleted.
Result<std::string> current_program_path();

// The arguments the process was started with, without the program path.
std::vector<std::string> start_arguments();

#ifndef _WIN32
// Replaces the process image with `program`, given `args` after the program path.
// Returns only on failure.
Result<void> exec_program(const std::string& program, const std::vector<std::string>& args);
#else
// ShellExecuteW(no owner, "open", program, parameters, no folder, SW_SHOW); the
// outcome is not reported.
void shell_open(const std::string& program, const std::string& parameters);
#endif

}  // namespace velmora::platform
