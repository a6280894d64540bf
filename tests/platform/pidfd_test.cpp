// Process descriptors on real child processes: a signal reaches the process they were opened
// for, and they tell when it has ended.
#include "platform/pidfd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel::platform {
namespace {

// A child that waits for signals until it is killed, or ends at once with exit_code.
pid_t start_child(int exit_code = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (exit_code >= 0) ::_exit(exit_code);
    for (;;)
      ::pause();
  }
  return pid;
}

TEST(Pidfd, KillsTheProcessItWasOpenedForAndSeesItEnd) {
  const pid_t child = start_child();
  ASSERT_GT(child, 0);
  auto pidfd = open_pidfd(child);
  ASSERT_TRUE(pidfd) << pidfd.error();
  EXPECT_FALSE(pidfd_exited(pidfd->get(), 0));

  EXPECT_EQ(kernel_process_signals().kill(pidfd->get()), 0);
  EXPECT_TRUE(pidfd_exited(pidfd->get(), 2000));
  EXPECT_TRUE(kernel_process_signals().exited(pidfd->get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Once reaped, the id may be another process's: the descriptor reaches nothing.
  EXPECT_EQ(send_pidfd_signal(pidfd->get(), SIGKILL), ESRCH);
  EXPECT_TRUE(pidfd_exited(pidfd->get(), 0));
}

TEST(Pidfd, AProcessThatEndedOnItsOwnIsSeenToHaveEnded) {
  const pid_t child = start_child(7);
  ASSERT_GT(child, 0);
  auto pidfd = kernel_process_signals().open(child);
  ASSERT_TRUE(pidfd) << pidfd.error();
  // Not reaped yet: it has ended all the same.
  EXPECT_TRUE(pidfd_exited(pidfd->get(), 2000));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  // And a process that is gone cannot be opened.
  auto gone = open_pidfd(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ESRCH);
}

}  // namespace
}  // namespace tarnel::platform
