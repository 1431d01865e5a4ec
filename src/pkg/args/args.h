#pragma once
// The option registry shared by the system's components: records, sources
// and precedence, the command line with its usage text, the generated
// configuration file. Getters of ui-server's options are in args/getters.h.
#include <string_view>

#include "base/error.h"

namespace args {

// Resolves every option of `component` ("ui-server") from the command line
// (argv[1..]), the environment, the configuration file and the defaults, runs
// the validation and set hooks and prints the generated configuration when
// asked. Command-line syntax errors and -h end the process inside (status 2,
// resp. 0) as the usage rules say; every other failure is returned.
base::Result<> ParseFlags(std::string_view component, int argc, char** argv);

}  // namespace args
