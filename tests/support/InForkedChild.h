#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace kelo::testing {

// The exit status of `body` run in a forked child, so that what it changes of the process (its
// limits, its flags) stays there; 100 when the child did not exit of itself.
template <class Body>
int inForkedChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace kelo::testing
