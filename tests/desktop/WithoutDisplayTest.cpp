// Both window programs answer --help, --version and a mistake on the command line without a
// display, as a command-line tool does: started where no window system is, they must not
// abort in the toolkit.
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ostrell {
namespace {

TEST(WithoutADisplay, BothWindowsAnswerHelpVersionAndMistakesAsACommandLineToolDoes) {
  const struct {
    const char* Program;
    const char* Path;
  } programs[] = {{"ostrell-desktop", OSTRELL_DESKTOP_PATH}, {"ostrell", OSTRELL_WINDOW_PATH}};
  const struct {
    std::vector<std::string> Arguments;
    int Status;
    const char* ErrStart; // after the program's name
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--no-such-option"}, 2, ": unknown option \"--no-such-option\""},
  };
  test::TTempDir dir;
  for (const auto& program : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program.Program) + " " + c.Arguments.front());
      // No DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM: nothing a toolkit could open.
      test::TChildProcess child(program.Path, c.Arguments, {"HOME=" + dir.Path().string()},
                                dir / "out", dir / "err");
      ASSERT_TRUE(child.Started());
      const test::TRun run = child.Wait(30000);
      EXPECT_EQ(run.Signal, 0) << run.Err;
      EXPECT_EQ(run.ExitCode, c.Status) << run.Err;
      if (c.Status == 0) {
        const std::string start = c.Arguments.front() == "--version"
                                      ? std::string(program.Program) + " "
                                      : "Usage: " + std::string(program.Program) + " ";
        EXPECT_EQ(run.Out.rfind(start, 0), 0u) << run.Out;
        EXPECT_EQ(run.Err, "");
      } else {
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err.rfind(std::string(program.Program) + c.ErrStart, 0), 0u) << run.Err;
      }
    }
  }
}

} // namespace
} // namespace ostrell
