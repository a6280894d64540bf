// Unix stream sockets and background spawns through the kernel.
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"

namespace tarnel::platform {
namespace {

// Gives each test a fresh directory, so socket paths do not collide between tests or between runs
// of the binary at the same time. The socket itself is not made here: path_ only names where a
// test may bind one.
class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnel-socket-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so pattern must be a mutable string
    // and is the directory's real name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/s.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

  std::string dir_;
  std::string path_;
};

TEST_F(UnixSocket, EveryDescriptorIsCloseOnExecAndThePeerIsKnown) {
  auto listener = listen_unix(path_.c_str());
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(is_socket(path_.c_str()));
  EXPECT_EQ(accept_connection(listener->get()).error(), EAGAIN);  // never blocks
  auto client = connect_unix(path_.c_str(), 1000);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(wait_for_connection(listener->get(), 1000));
  auto server = accept_connection(listener->get());
  ASSERT_TRUE(server) << server.error();
  for (int fd : {listener->get(), client->get(), server->get()})
    EXPECT_TRUE(close_on_exec(fd)) << fd;

  // Both ends were opened by this process, so the peer of either one is the test itself. The ids
  // compared are the effective ones.
  for (int fd : {client->get(), server->get()}) {
    auto peer = peer_credentials(fd);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
  }
}

TEST_F(UnixSocket, ReadsAndWritesEndAtTheirDeadlineAndAGonePeerIsAnErrorNotASignal) {
  auto listener = listen_unix(path_.c_str());
  ASSERT_TRUE(listener);
  auto client = connect_unix(path_.c_str(), 1000);
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for_connection(listener->get(), 1000));
  auto server = accept_connection(listener->get());
  ASSERT_TRUE(server);

  uint8_t byte = 0;
  // The client has sent nothing and is still open, so there is neither data nor an end of stream
  // to return and only the deadline can end the read.
  EXPECT_EQ(receive_some(server->get(), std::span(&byte, 1), deadline_after_ms(20)).error(),
            ETIMEDOUT);
  // Nobody reads: the socket's buffer fills and the write gives up.
  const std::vector<uint8_t> lots(8 << 20, 0x5A);
  EXPECT_EQ(send_all(client->get(), lots, deadline_after_ms(20)), ETIMEDOUT);

  // An ignored or suppressed SIGPIPE is what lets the next check run at all: by default the signal
  // would end the test binary before EPIPE could be compared.
  server->reset();
  EXPECT_EQ(send_all(client->get(), std::span(&byte, 1), deadline_after_ms(1000)), EPIPE);
}

TEST_F(UnixSocket, APathTooLongForASocketAddressIsRefused) {
  // The file name alone is as long as the limit, so the path with the directory in front exceeds
  // it wherever the temporary directory lies.
  const std::string long_path = dir_ + "/" + std::string(max_socket_path_len(), 'x');
  EXPECT_EQ(listen_unix(long_path.c_str()).error(), ENAMETOOLONG);
  EXPECT_EQ(connect_unix(long_path.c_str(), 100).error(), ENAMETOOLONG);
  // This path fits but nothing was bound there, so the error is the kernel's for a missing file
  // and not the length check's.
  EXPECT_EQ(connect_unix(path_.c_str(), 100).error(), ENOENT);
}

TEST_F(UnixSocket, ABackgroundProcessGetsExactlyItsEnvironmentAndNullStreams) {
  // Left open across exec unless the spawn closes it.
  const int marker = ::open((dir_ + "/marker").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(marker, 0);
  const std::vector<std::string> args = {"sleep", "10"};
  const std::vector<std::string> env = {"ONLY=this", "AND=that"};
  // The spawn returns once exec has replaced the child; /proc shows the new program a moment
  // later.
  auto pid = spawn_background("/bin/sleep", args, env);
  ::close(marker);
  ASSERT_TRUE(pid) << pid.error();
  const std::string proc = "/proc/" + std::to_string(*pid);
  auto environment = [&proc] {
    std::ifstream in(proc + "/environ");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Until the new program's memory is in place /proc shows an empty environment.
  const std::string wanted("ONLY=this\0AND=that\0", 19);
  // In /proc each variable ends with a zero byte: 9 + 1 for the first and 8 + 1 for the second
  // make the 19 bytes asked for.
  std::string environ = environment();
  for (int i = 0; i < 200 && environ != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    environ = environment();
  }
  EXPECT_EQ(environ, wanted);
  auto open_files = [&proc] {
    std::vector<std::string> out;
    std::error_code ec;
    // A descriptor closed between the listing and the reading of its link is left out instead of
    // failing the test. The expected three targets are equal, so the order of the listing does not
    // matter.
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec) out.push_back(target.string());
    }
    return out;
  };
  // The program's own start (its loader reading its libraries) holds files open for a moment;
  // a descriptor the spawn let through would stay.
  const std::vector<std::string> null_streams(3, "/dev/null");
  std::vector<std::string> fds = open_files();
  for (int i = 0; i < 200 && fds != null_streams; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds = open_files();
  }
  EXPECT_EQ(fds, null_streams);
  EXPECT_FALSE(reap_if_exited(*pid));  // still running
  ::kill(*pid, SIGKILL);
  std::error_code ignored;
  // A killed child keeps its /proc entry until it is reaped, so the check below depends on this
  // loop. It gives up after about two seconds.
  for (int i = 0; i < 200 && !reap_if_exited(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc, ignored));
  // The failure happens at exec, yet it comes back as the spawn's own error.
  EXPECT_EQ(spawn_background(dir_ + "/missing", args, env).error(), ENOENT);
}

}  // namespace
}  // namespace tarnel::platform
