// vnxm-tool: the developer command for the server's offline work (splitting
// and compressing weights, reading GGUF files, quantization plans, tensor
// checkpoints, single device ops, extension probes). Each verb lives in its
// own cmd_*.cpp file and registers itself here.
#pragma once

#include <string>
#include <vector>

namespace vnxt {

// A verb's handler: the arguments after the verb. Returns the exit status;
// on failure it has printed a message to standard error ("vnxm-tool: ...").
using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* usage;  // the arguments after the verb, e.g. "MODEL_DIR --target BPW"
  CommandFn run;
};

// Registers a verb at static-initialisation time.
struct CommandRegistrar {
  CommandRegistrar(const char* name, const char* usage, CommandFn run);
};

// Prints "vnxm-tool: MESSAGE" to standard error and returns 1, the status of
// every failure.
int fail(const std::string& message);

}  // namespace vnxt
