// A program outside the tree that uses the installed library the way a caller would: it
// uploads a file with the TOstrell facade, finds it in the listing of the upload service
// client, downloads it back under another name and compares the bytes.
//
//   ostrell-consumer HOST PORT USER WORKDIR     (the password comes in OSTRELL_PASSWORD)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostrell/jobs/filetransopera.h>
#include <ostrell/platform/MainThread.h>
#include <ostrell/services/UploadSocket.h>
#include <ostrell/services/md5.h>
#include <string>

namespace {

using namespace ostrell;

// That makes 3,145,851 bytes: 48 full packets of 65,536 and a last one of 123.
constexpr int64_t CFileSize = 3 * 1024 * 1024 + 123; // several packets and a short last one
constexpr int32_t CPacketSize = 65536;
// The timeout message in Transfer spells out 60 s, so change the two together.
constexpr auto CJobLimit = std::chrono::seconds(60);
const std::string CRemoteName = "consumer-copy.bin";

// The result is false in every case, so a caller can report and give up in one return statement.
bool Fail(const std::string& AText) {
  std::fprintf(stderr, "ostrell-consumer: %s\n", AText.c_str());
  return false;
}

// An xorshift generator with a fixed seed gives the same bytes in every run. They follow no short
// pattern, so a packet that is lost, repeated or out of place shows up in the comparison. The seed
// must not be zero, because xorshift never leaves zero.
std::string SampleBytes() {
  std::string bytes(CFileSize, '\0');
  uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// A file that cannot be opened reads as an empty string, which Run then reports as a difference of
// contents with 0 bytes.
std::string ReadAll(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One job through the facade, pumping the main thread until it ends or the limit passes.
bool Transfer(const std::string& AHost, int32_t APort, const std::string& AUser,
              const std::string& APassword, EnumTransDirection ADirection,
              const std::string& ASource, const std::string& ATarget) {
  TOstrell facade;
  // With a single attempt, a failure is not hidden by a later try that succeeds.
  facade.SetAttemptCount(1);
  facade.SetAttemptIntervalMS(0);
  if (facade.TransportFile(AHost, APort, AUser, APassword, ADirection, CPacketSize, ASource,
                           ATarget) != 0) {
    return Fail("the job did not start");
  }
  // The steady clock keeps the limit right even if the system time is changed during the job.
  const auto limit = std::chrono::steady_clock::now() + CJobLimit;
  while (facade.Busy()) {
    if (std::chrono::steady_clock::now() > limit) {
      facade.CancelAll();
      return Fail("the job did not end within 60 s");
    }
    MainThread::CheckSynchronize(100);
  }
  // The end of Busy() says only that the job is over, so the status decides whether it worked.
  if (facade.Status() != EnumTransStatus::Completed) {
    return Fail("the job ended without completing: " + facade.Msg() + " / " + facade.LastError());
  }
  return true;
}

// The steps build on each other: the upload creates the remote file that the listing and the
// download need. The first failure ends the run. AWork must already exist, as nothing here creates
// it.
bool Run(const std::string& AHost, int32_t APort, const std::string& AUser,
         const std::string& APassword, const std::filesystem::path& AWork) {
  const std::string sample = SampleBytes();
  const std::filesystem::path source = AWork / "source.bin";
  const std::filesystem::path back = AWork / "back.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the upload opens the file.
  std::ofstream(source, std::ios::binary).write(sample.data(), sample.size());

  if (!Transfer(AHost, APort, AUser, APassword, EnumTransDirection::Upload, source.string(),
                CRemoteName)) {
    return false;
  }
  std::printf("uploaded %s as %s\n", source.filename().c_str(), CRemoteName.c_str());

  TUploadSocket socket;
  TStrings files;
  // The chain stops at the first call that fails, so LastError() is read straight after that call.
  if (!socket.Connect(AHost, APort) || !socket.Login(AUser, APassword) ||
      !socket.FileList("", files)) {
    return Fail("listing the root failed: " + socket.LastError());
  }
  // A listing entry is the name, "=" and the size, here "consumer-copy.bin=3145851". Matching it
  // whole checks the size on the server too.
  const std::string entry = CRemoteName + "=" + std::to_string(CFileSize);
  bool listed = false;
  for (const std::string& file : files) {
    listed = listed || file == entry;
  }
  if (!listed) {
    return Fail("the root's listing lacks " + entry);
  }
  std::printf("listed %s\n", entry.c_str());
  socket.Disconnect();

  if (!Transfer(AHost, APort, AUser, APassword, EnumTransDirection::Download, CRemoteName,
                back.string())) {
    return false;
  }
  const std::string received = ReadAll(back);
  // The bytes themselves are compared; the MD5 below is only printed.
  if (received != sample) {
    return Fail("the downloaded file differs from the uploaded one (" +
                std::to_string(received.size()) + " bytes)");
  }
  std::printf("downloaded %s: %lld bytes, MD5 %s, the same as sent\n", back.filename().c_str(),
              static_cast<long long>(received.size()), MD5Hex(received).c_str());
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("OSTRELL_PASSWORD");
  // Five arguments are the program name and the four words. Exit status 2 means wrong usage, 1 a
  // failed run and 0 success.
  if (argc != 5 || password == nullptr) {
    std::fprintf(stderr, "usage: OSTRELL_PASSWORD=... ostrell-consumer HOST PORT USER WORKDIR\n");
    return 2;
  }
  // This has to come before Run, whose transfers pump the main thread's work from this same
  // thread.
  ostrell::MainThread::SetMainThreadToCurrent();
  return Run(argv[1], std::atoi(argv[2]), argv[3], password, argv[4]) ? 0 : 1;
}
