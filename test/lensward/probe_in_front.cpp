// probe_in_front: put in front of an extension's program by the end-to-end tests, in the
// program's place. It does what the environment asks, then executes the program, so the
// process (its id and start time) stays the same:
//   PELLIX_PROBE_STARTED_FILE   a file its process id is added to, a line each start (for
//                               the test to know, and end, whatever was started);
//   PELLIX_PROBE_KILL_PID_FILE  a file holding a process id, which is killed (SIGKILL) at
//                               once: the process that started the extension, say;
//   PELLIX_PROBE_THEN_RUN       the program to execute, a name in the probe's own folder.
// It is linked statically and uses the C library alone, so that it gets to the kill as
// soon as it is executed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  // The start is told before the kill: the test reads it as soon as the killed process
  // has ended.
  if (const char* started = std::getenv("PELLIX_PROBE_STARTED_FILE")) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
    const int fd = open(started, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, line, static_cast<size_t>(n));
      close(fd);
    }
  }
  if (const char* file = std::getenv("PELLIX_PROBE_KILL_PID_FILE")) {
    char text[32] = {};
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!read(fd, text, sizeof text - 1);
      close(fd);
    }
    const long pid = std::atol(text);
    if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  const char* next = std::getenv("PELLIX_PROBE_THEN_RUN");
  char program[4096];
  const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  if (!next || n <= 0 || static_cast<size_t>(n) + std::strlen(next) + 2 > sizeof program) {
    std::fprintf(stderr, "probe_in_front: no program to run\n");
    return 127;
  }
  program[n] = '\0';
  std::strcpy(std::strrchr(program, '/') + 1, next);
  argv[0] = program;
  execv(program, argv);
  std::fprintf(stderr, "probe_in_front: cannot run %s: %s\n", program, std::strerror(errno));
  return 127;
}
