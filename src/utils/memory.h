#pragma once
#include <unistd.h>

// Bytes of physical memory, 0 when the system does not say. Structures that grow as
// n x n or n x draws are sized against it before they are allocated: the system grants
// a lazy allocation it cannot back, and it then fails only when filled, taking the R
// session down with it.
inline double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0.0;
}
