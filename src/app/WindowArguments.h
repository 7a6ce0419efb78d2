#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
class ParseError;
} // namespace CLI

namespace ostrell {

// The command line of a window program, read before its QApplication exists, so that --help,
// --version and a mistake are answered without a display. Qt's own options (-platform
// offscreen, -style fusion, ...) are left out here; the QApplication takes them from the
// full argv afterwards.

// The program's own arguments: argv without the program's name and without Qt's options.
std::vector<std::string> WindowArguments(int AArgc, const char* const* AArgv);

// Runs AApp over AArgs. Empty on success, else the first mistake in the windows' wording:
// "unknown option \"--x\"", "--server needs a value", "unexpected argument \"x\"", or the
// text of the option's own check.
std::string ParseWindowArguments(CLI::App& AApp, const std::vector<std::string>& AArgs);

// "NAME VERSION", for --version.
std::string VersionLine(const std::string& AProgram);

} // namespace ostrell
