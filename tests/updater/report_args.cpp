// The program served as a signed update in the tests: it reports that it ran, with
// the arguments it was given, one per line, to the file named by
// VELMORA_PROBE_REPORT (or to standard output).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* path = std::getenv("VELMORA_PROBE_REPORT");
  FILE* out = path ? std::fopen(path, "w") : stdout;
  if (!out) return 2;
  std::fputs("velmora update probe ran\n", out);
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  if (out != stdout) std::fclose(out);
  return 0;
}
