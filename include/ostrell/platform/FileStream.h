#pragma once

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/Stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrell {

enum class TFileMode {
  fmOpenRead,              // an existing file, read-only
  fmOpenReadWrite,         // read-write, created (0666 less the umask) when missing, content kept
  fmOpenReadWriteExclusive // as fmOpenReadWrite, but nobody else may hold the file meanwhile
};

// A local file with its own position. The first two modes hold a shared flock for the
// stream's lifetime, so a process that holds the file exclusively keeps us out and a writer
// that asks for an exclusive lock sees that we are using it; the exclusive mode holds an
// exclusive flock, so that two writers of one file keep out of each other's way. A failed
// open raises EFOpenError with "Unable to open file \"NAME\"" (plus ": in use by another
// transfer" when the exclusive lock is taken).
class TFileStream final : public TStream {
public:
  TFileStream(const std::string& AFileName, TFileMode AMode);
  // The regular file AName inside the open directory ADir, never through a symbolic link:
  // a link, a directory, a device or a pipe there fails the open. AShownName is the name
  // the failure texts and FileName() give.
  TFileStream(int ADir, const std::string& AName, std::string AShownName, TFileMode AMode);
  // An open descriptor that the stream takes over and reads or writes in order, from where it
  // stands: standard input or output, whatever they are (a pipe, a terminal, a file). No lock.
  TFileStream(int AOwnedFd, std::string AShownName);
  ~TFileStream() override;

  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  const std::string& FileName() const { return FFileName; }
  // True when this stream created the file.
  bool Created() const { return FCreated; }
  // The open descriptor, for a system call that takes the file's bytes itself (sendfile).
  int Handle() const { return FHandle; }
  // Read or written in order, without positions: a pipe, a FIFO, a socket, a character
  // device, or a descriptor handed over. Its Size() is then the bytes that passed so far, and
  // Seek only sets that count.
  bool Sequential() const { return FSequential; }
  // Up to ACount bytes, as soon as any are there: one read; 0 only at the end.
  size_t ReadSome(void* ABuffer, size_t ACount);
  // For a pipe, a FIFO, a socket or a terminal that takes the bytes written: AStop is asked
  // while it takes none (its reader does not read), and true ends the write with
  // EWriteError, so that a stuck reader cannot hold a cancel up. Its writes then go in
  // pieces the reader's buffer takes without blocking.
  void SetStopCheck(std::function<bool()> AStop) { FStop = std::move(AStop); }

  int64_t Size() override;
  // A target before the start of the file is taken as the start, as TMemoryStream does.
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  // Fewer than ACount bytes only at the end of the file. A failing device raises Exception
  // with "Read error on NAME: REASON" rather than passing for the end of the file.
  size_t Read(void* ABuffer, size_t ACount) override;
  // Raises EWriteError when not every byte was written; the position still counts the
  // bytes that were.
  void Write(const void* ABuffer, size_t ACount) override;
  // Moves exactly ACount bytes out of the pipe APipe (which must hold them) to the file at
  // the position, with splice where the file system takes it, else through a buffer; fails
  // as Write does.
  void WriteFromPipe(int APipe, size_t ACount);

private:
  void Open(int ADir, const std::string& AName, TFileMode AMode, bool ARegularOnly);

  std::string FFileName;
  int FHandle = -1;
  int64_t FPosition = 0;
  bool FCreated = false;
  bool FSpliceRefused = false;
  bool FSequential = false;
  bool FPollable = false; // a pipe, FIFO, socket or terminal
  std::function<bool()> FStop;
};

// The parts of a path around its last "/" or "\". The directory part leaves that separator
// out unless it is the first character or follows another separator: "data/x.bin" lies in
// "data", "/x.bin" in "/", "data//x.bin" in "data//". Without a separator the directory is
// "" and the name is the whole path.
std::string ExtractFileDir(std::string_view APath);
std::string ExtractFileName(std::string_view APath);

} // namespace ostrell
