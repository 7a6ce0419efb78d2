#include "app/WindowArguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <string_view>

namespace ostrell {

namespace {

// Qt's options of a GUI application: those that take the next word as their value, and the
// flags. Qt accepts each with one dash or two.
constexpr std::array<std::string_view, 12> CQtValueOptions = {
    "platform", "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "style", "stylesheet", "display", "qmljsdebugger"};
constexpr std::array<std::string_view, 4> CQtFlags = {"reverse", "widgetcount", "nograb",
                                                       "dograb"};

// The name of a Qt option in AWord ("-platform", "--style=fusion"), or empty.
std::string_view QtOption(std::string_view AWord, bool& AHasValue, bool& AInline) {
  if (!AWord.starts_with('-')) {
    return {};
  }
  AWord.remove_prefix(AWord.starts_with("--") ? 2 : 1);
  const size_t equal = AWord.find('=');
  AInline = equal != std::string_view::npos;
  const std::string_view name = AWord.substr(0, equal);
  if (std::find(CQtValueOptions.begin(), CQtValueOptions.end(), name) != CQtValueOptions.end()) {
    AHasValue = true;
    return name;
  }
  if (!AInline && std::find(CQtFlags.begin(), CQtFlags.end(), name) != CQtFlags.end()) {
    AHasValue = false;
    return name;
  }
  return {};
}

} // namespace

std::vector<std::string> WindowArguments(int AArgc, const char* const* AArgv) {
  std::vector<std::string> args;
  bool ended = false;
  for (int i = 1; i < AArgc; ++i) {
    const std::string_view word = AArgv[i];
    bool hasValue = false;
    bool inlineValue = false;
    if (!ended && !QtOption(word, hasValue, inlineValue).empty()) {
      if (hasValue && !inlineValue && i + 1 < AArgc) {
        ++i; // its value is Qt's too
      }
      continue;
    }
    ended = ended || word == "--";
    args.emplace_back(word);
  }
  return args;
}

std::string ParseWindowArguments(CLI::App& AApp, const std::vector<std::string>& AArgs) {
  AApp.allow_extras();
  std::vector<std::string> args(AArgs.rbegin(), AArgs.rend()); // CLI11 takes them last first
  try {
    AApp.parse(args);
  } catch (const CLI::CallForHelp&) {
    return {};
  } catch (const CLI::ParseError& error) {
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && text.starts_with("-")) {
      return text.substr(0, text.find(':')) + " needs a value";
    }
    return text;
  }
  for (const std::string& extra : AApp.remaining()) {
    if (extra.starts_with("-")) {
      return "unknown option \"" + extra + "\"";
    }
    return "unexpected argument \"" + extra + "\"";
  }
  return {};
}

std::string VersionLine(const std::string& AProgram) {
  return AProgram + " " + OSTRELL_VERSION;
}

} // namespace ostrell
