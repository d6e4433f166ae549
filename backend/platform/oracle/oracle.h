// Running outside programs (python3, sqlite3, psql, b2sum) as independent oracles in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::platform::oracle {

// Runs argv[0] (looked up on PATH when it holds no "/") with the other arguments, no shell
// between, and the test's own environment; returns what it printed on standard output; nullopt when
// it could not run or exited with a status other than 0. Standard error is dropped.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv);

// Runs a python3 script, given as text, with args; its standard output as RunCommand gives it.
// The system interpreter is preferred: it starts faster than a version-manager shim.
std::optional<std::string> RunPython(std::string_view script,
                                     const std::vector<std::string>& args = {});

// The lines of text, without their line feeds.
std::vector<std::string> Lines(std::string_view text);

}  // namespace darovidiz::platform::oracle
