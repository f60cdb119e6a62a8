// The command-line parser on any argument vector: the input is split at NUL
// bytes into arguments (argv[0] is the program name).
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"
#include "fuzz/fuzz_checks.h"

using zel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments = {"quorvan_wayland_capture"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) arguments.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  zel::CliOptions options;
  const bool parsed = zel::parse_command_line(static_cast<int>(arguments.size()), argv.data(), options);
  if (parsed) {
    check(options.container == "raw" || options.container == "mpegts");
    const int backend = static_cast<int>(options.backend);
    check(backend >= 0 && backend <= 2);
    const int level = static_cast<int>(options.log_level);
    check(level >= 0 && level <= 3);
  }
  // The same vector gives the same answer: the parser keeps no state.
  zel::CliOptions again;
  check(zel::parse_command_line(static_cast<int>(arguments.size()), argv.data(), again) == parsed);
  check(again.fifo == options.fifo && again.width == options.width && again.fps == options.fps);
  return 0;
}
