// Log lines for failures that would otherwise leave none, each saying where: which task, or
// which client, method and path.
#pragma once

#include <exception>
#include <string_view>

namespace net {

// "task failed: <name>: <what>" for an exception that escaped the task `name`.
void logEscaped(const char* name, std::exception_ptr e);

// "http: handler failed: <client> <method> <path>: <what>". The method and the decoded path
// are the client's bytes: control bytes are written as \xHH, so that the log keeps one line
// per event, and a long path is cut.
void logHandlerFailure(std::string_view client, std::string_view method, std::string_view path,
                       std::string_view what);

}  // namespace net
