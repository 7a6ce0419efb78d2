// Touches memory and frees it: the benchmark's tool for the memory state its runs start from.
//
// On a virtual machine that hands freed memory back to its host, a page the guest takes from
// its free lists may have no host memory behind it any more; the first write to it then
// costs a fault in the host, several times the cost of the write itself. Touching anonymous
// memory and freeing it right away puts that much backed memory on the free lists, where the
// next allocations come from, as long as the host does not take it first.
//
//   memwarm MIB [-v]      touch MIB MiB, free them; -v prints how fast the touch went
//
// The touch rate says what state the memory was in: backed pages go at memory speed, pages
// the host took back at a fraction of it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "-v") != 0)) {
    std::fprintf(stderr, "usage: memwarm MIB [-v]\n");
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  if (bytes == 0) {
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  void* const area =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    std::perror("memwarm: mmap");
    return 1;
  }
  // Small pages, as the page cache uses: a huge page would warm memory in a shape the
  // runs never allocate.
  ::madvise(area, bytes, MADV_NOHUGEPAGE);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  volatile char* const bytesOf = static_cast<char*>(area);
  for (size_t at = 0; at < bytes; at += page) {
    bytesOf[at] = 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::munmap(area, bytes);
  if (argc == 3) {
    std::printf("%zu MiB touched in %.3f s: %.0f MB/s\n", bytes >> 20, seconds,
                static_cast<double>(bytes) / 1e6 / seconds);
  }
  return 0;
}
