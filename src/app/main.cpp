#include <malloc.h>

#include "app/startup.h"

int main(int argc, char** argv) {
  // A few malloc arenas shared by all threads: with glibc's default of one arena per thread
  // (up to 8 per core), memory freed after a large request stays with the thread that ran it
  // and the resident size grows with every worker that ever ran a sync.
  mallopt(M_ARENA_MAX, 4);
  return tamri::Main(argc, argv);
}
