// The few terminal conversations of the configuration program.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::config_tool {

// Standard input and standard error are both a terminal: a person can be asked.
bool interactive();

// All of standard input. On a terminal `prompt` is shown first and what is
// typed is not echoed (it may be a secret), one line being read.
std::string read_input(std::string_view prompt);

// Asks on standard error; true for an empty answer or one starting with y.
bool ask_yes(std::string_view question);

}  // namespace qm::config_tool
