#!/usr/bin/env python3
"""End-to-end tests of the tarnel command and its session agent on a hostile machine: a
file-size limit, an agent directory or socket path that cannot be used, another process of
the same user reading the agent's memory.

Usage: tarnel_hostile_host_test.py TARNEL_BINARY [TestClass ...]

The fixture is the one of tarnel_command_test.py: a private vault, agent directory and log.
"""

import fcntl
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

import tarnel_command_test as base
from tarnel_command_test import PASSWORD, VAULT_PASSWORD, TarnelTestCase

NOBODY = 65534
# A user no other test runs as: a process limit of 1 counts every process of the real user,
# so another test's process as nobody would make the exec itself fail.
LONE_USER = 65533


def agent_pid(socket_path):
    """The pid of the process listening at socket_path, from the kernel's peer credentials."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(socket_path)
        creds = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[0]


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout * base.TIME_SCALE
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(0.02)
    return True


class FileSizeLimitTest(TarnelTestCase):
    def under_limit(self, limit, *args, **kwargs):
        """Runs tarnel through prlimit, which execs it with RLIMIT_FSIZE set to limit."""
        saved = base.TARNEL
        base.TARNEL = "prlimit"
        try:
            return self.run_tarnel(f"--fsize={limit}", "--", saved, *args, **kwargs)
        finally:
            base.TARNEL = saved

    def test_a_write_past_the_limit_is_the_librarys_error_and_exit_1(self):
        container = self.new_tarnel()
        size = os.path.getsize(container)
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(3_000_000))
        r = self.under_limit(size + 500_000, "add", container, big,
                             password=PASSWORD, check=None)
        self.assertEqual(r.returncode, 1, r.err)
        self.assertIn("File too large", r.err)
        self.assertTrue(r.err.startswith("tarnel: "), r.err)
        # Nothing of the failed add became part of the tarnel.
        r = self.run_tarnel("ls", container, password=PASSWORD)
        self.assertEqual(r.out, "")

    def test_the_agent_started_under_the_limit_keeps_serving(self):
        self.init_vault()
        self.run_tarnel("agent", "stop")
        # The log is already past the limit, so the agent's first line is a write past it.
        log = self.env["TARNEL_SESSION_AGENT_LOG"]
        with open(log, "ab") as f:
            f.write(b"x" * 4096)
        self.under_limit(1024, "vault", "unlock", password=VAULT_PASSWORD)
        r = self.run_tarnel("vault", "status")
        self.assertIn("unlocked in the session agent: yes", r.out)


class AgentDirectoryTest(TarnelTestCase):
    """An agent directory or socket path that no agent can use: every command that would
    leave a key in the agent says why it could not, and none waits for an agent to start."""

    def agent_dir(self):
        return self.env["TARNEL_SESSION_AGENT_DIR"]

    def make_unusable(self, how):
        d = self.agent_dir()
        if how == "symlink":
            os.mkdir(self.path("real-agent"), 0o700)
            os.symlink(self.path("real-agent"), d)
            return f"session agent directory must not be a symlink: {d}"
        if how == "file":
            open(d, "w").close()
            return f"session agent directory path is not a directory: {d}"
        if how == "other user":
            os.mkdir(d, 0o700)
            os.chown(d, NOBODY, NOBODY)
            return f"session agent directory is not owned by the current user: {d}"
        if how == "socket path is a file":
            os.mkdir(d, 0o700)
            open(os.path.join(d, "agent.sock"), "w").close()
            return ("session agent socket path exists and is not a socket: "
                    + os.path.join(d, "agent.sock"))
        if how == "socket path is a link":
            os.mkdir(d, 0o700)
            os.symlink(self.path("elsewhere"), os.path.join(d, "agent.sock"))
            return ("refusing to remove symlink at session agent socket path: "
                    + os.path.join(d, "agent.sock"))
        raise AssertionError(how)

    def reset(self):
        d = self.agent_dir()
        if os.path.islink(d) or os.path.isfile(d):
            os.remove(d)
        elif os.path.isdir(d):
            shutil.rmtree(d)
        shutil.rmtree(self.path("real-agent"), ignore_errors=True)
        if os.path.exists(self.env["TARNEL_SESSION_AGENT_LOG"]):
            os.remove(self.env["TARNEL_SESSION_AGENT_LOG"])

    def test_unlock_fails_with_the_reason_and_starts_no_agent(self):
        self.init_vault()
        self.run_tarnel("agent", "stop")
        cases = ["symlink", "file", "socket path is a file", "socket path is a link"]
        if os.geteuid() == 0:
            cases.append("other user")
        for how in cases:
            with self.subTest(how=how):
                self.reset()
                reason = self.make_unusable(how)
                r = self.run_tarnel("vault", "unlock", password=VAULT_PASSWORD, check=1)
                self.assertEqual(r.err, f"tarnel: {reason}\n")
                # Refused before an agent was started to wait for: none wrote to the log.
                self.assertFalse(os.path.exists(self.env["TARNEL_SESSION_AGENT_LOG"]), how)
                # Making a vault still works; only leaving it unlocked did not.
                r = self.run_tarnel("vault", "replace", "--yes", password=VAULT_PASSWORD)
                self.assertIn(f"not left unlocked in the session agent: {reason}", r.err)
        self.reset()

    def test_the_agent_logs_why_it_did_not_start(self):
        for how in ["socket path is a file", "socket path is a link"]:
            with self.subTest(how=how):
                self.reset()
                reason = self.make_unusable(how)
                r = subprocess.run([base.TARNEL, "__agent"], env=self.env,
                                   capture_output=True, timeout=60 * base.TIME_SCALE)
                self.assertEqual(r.returncode, 1)
                with open(self.env["TARNEL_SESSION_AGENT_LOG"]) as f:
                    lines = [line.split("\t", 1)[1].rstrip("\n") for line in f]
                self.assertEqual(lines, ["agent starting", f"agent not started: {reason}"])
        self.reset()

    def test_an_agent_that_refuses_to_start_is_not_waited_for(self):
        self.init_vault()
        self.run_tarnel("agent", "stop")
        d = self.agent_dir()
        # Something holds the directory's agent lock with no socket: the agent started for
        # the unlock gives up on it, which no check before the start can see.
        with open(os.path.join(d, "agent.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = self.run_tarnel("vault", "unlock", password=VAULT_PASSWORD, check=1)
        log = self.env["TARNEL_SESSION_AGENT_LOG"]
        self.assertEqual(r.err,
                         f"tarnel: tarnel session agent did not start; see its log at {log}\n")
        with open(log) as f:
            self.assertIn(f"\tagent not started: a session agent is already serving {d}\n",
                          f.read())

    def test_unlock_with_the_scope_off_says_nothing_is_remembered(self):
        self.init_vault()
        self.run_tarnel("vault", "scope", "off")
        r = self.run_tarnel("vault", "unlock", password=VAULT_PASSWORD, check=1)
        self.assertIn("the auto-open scope is off, so nothing is remembered", r.err)


class PlantedLinkTest(TarnelTestCase):
    def test_extract_refuses_a_symlink_planted_at_dest(self):
        container = self.new_tarnel()
        with open(self.path("a.txt"), "w") as f:
            f.write("alpha\n")
        self.run_tarnel("add", container, self.path("a.txt"), password=PASSWORD)
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        dest = self.path("dest")
        os.symlink(elsewhere, dest)
        for extra in [[], ["/a.txt"], ["/"]]:
            with self.subTest(path=extra):
                r = self.run_tarnel("extract", container, dest, *extra, password=PASSWORD,
                                    check=1)
                self.assertEqual(
                    r.err, f"tarnel: {dest} is a symlink; extract into the directory itself, "
                    "not a link to it\n")
                self.assertEqual(os.listdir(elsewhere), [])
        # A link to a file is refused alike, and the file is left as it was.
        target = self.path("target.txt")
        with open(target, "w") as f:
            f.write("keep\n")
        os.remove(dest)
        os.symlink(target, dest)
        self.run_tarnel("extract", container, dest, "/a.txt", "--overwrite", password=PASSWORD,
                        check=1)
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")


class VaultStatusTest(TarnelTestCase):
    def test_status_asks_the_agent_without_fetching_the_key(self):
        self.init_vault()
        log = self.env["TARNEL_SESSION_AGENT_LOG"]
        before = os.path.getsize(log)
        r = self.run_tarnel("vault", "status")
        self.assertIn("unlocked in the session agent: yes", r.out)
        with open(log) as f:
            f.seek(before)
            lines = [line.split("\t", 1)[1] for line in f.read().splitlines()]
        # A fetch would show as a cache hit and renew the key's time in the agent.
        self.assertFalse([line for line in lines if line.startswith("cache hit")], lines)
        self.run_tarnel("agent", "stop")
        r = self.run_tarnel("vault", "status")
        self.assertIn("unlocked in the session agent: no", r.out)


class ClosedDescriptorTest(TarnelTestCase):
    """Started with standard input, output or error closed, the command's own files must not
    take their numbers: a write meant for the terminal would land in the tarnel."""

    def closing(self, fd):
        return lambda: os.close(fd)

    def files_holding(self, marker):
        """Files below the test directory, but the added original, that hold marker."""
        found = []
        for dirpath, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(dirpath, name)
                if path == self.path("secret.txt") or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    if marker in f.read():
                        found.append(path)
        return found

    def test_closed_standard_descriptors_never_reach_the_tarnel(self):
        container = self.new_tarnel()
        tree = self.make_tree()
        secret = b"plaintext that must stay inside\n" * 64
        with open(self.path("secret.txt"), "wb") as f:
            f.write(secret)
        self.run_tarnel("add", container, self.path("secret.txt"), password=PASSWORD)
        cases = [
            (1, ["cat", container, "/secret.txt"], 1),
            (1, ["ls", container, "-l"], None),
            (2, ["cat", container, "/missing.txt"], 1),
            (0, ["add", container, "-", "--as", "/from-stdin"], 1),
        ]
        for fd, argv, code in cases:
            with self.subTest(fd=fd, argv=argv[0]):
                before = base.sha256(container)
                r = self.run_tarnel(*argv, password=PASSWORD, check=code,
                                    preexec_fn=self.closing(fd))
                self.assertEqual(base.sha256(container), before)
                self.assertEqual(self.files_holding(b"plaintext that must"), [])
                if fd == 0:
                    self.assertIn("standard input", r.err)
        # A command that writes, with its report and its notes going nowhere.
        os.mkfifo(os.path.join(tree, "fifo"))
        for fd in (1, 2):
            with self.subTest(fd=fd, argv="add"):
                self.run_tarnel("add", container, tree, "--at", f"/t{fd}", password=PASSWORD,
                                check=None, preexec_fn=self.closing(fd))
                r = self.run_tarnel("cat", container, "/secret.txt", password=PASSWORD)
                self.assertEqual(r.stdout, secret)
                self.assertIn(f"/t{fd}/tree/a.txt\n",
                              self.run_tarnel("ls", container, password=PASSWORD).out)


class NoThreadTest(TarnelTestCase):
    """A user at its process limit, where no thread can start: adding a tree fails with the
    reason, never an abort, and a new tarnel is not left behind."""

    def test_create_with_a_tree_says_it_cannot_start_a_thread(self):
        root = os.geteuid() == 0
        tree = self.make_tree()
        if root:
            # Threads count against the real user's limit, which root is exempt from.
            for dirpath, dirnames, filenames in os.walk(self.dir):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                    os.lchown(name, LONE_USER, LONE_USER)

        def as_user(limit):
            def start():
                if limit is not None:
                    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
                if root:
                    os.setgroups([])
                    os.setresgid(LONE_USER, LONE_USER, LONE_USER)
                    os.setresuid(LONE_USER, LONE_USER, LONE_USER)
            return start

        env = dict(self.env, TARNEL_VAULT_PASSWORD=VAULT_PASSWORD,
                   # The leak check stops the process with a thread of its own at exit.
                   ASAN_OPTIONS="detect_leaks=0")
        self.run_tarnel("vault", "init", password=VAULT_PASSWORD, env=env,
                        preexec_fn=as_user(None))
        self.run_tarnel("agent", "stop", env=env, preexec_fn=as_user(None))
        container = self.path("new.tnlx")
        r = self.run_tarnel("create", container, os.path.join(tree, "."),
                            password=[PASSWORD, PASSWORD], env=env, check=None,
                            preexec_fn=as_user(1))
        self.assertEqual(r.returncode, 1, r.err)
        self.assertTrue(r.err.startswith("tarnel: "), r.err)
        self.assertIn("cannot start a thread to read", r.err)
        self.assertFalse(os.path.exists(container))


class ChangingHostFileTest(TarnelTestCase):
    """A host file that changes while tarnel add reads it: the add fails, naming it, and
    commits nothing (never torn or swapped content)."""

    def add_while_changing(self, container, tree, watched, change):
        """Runs tarnel add of tree; once the command holds `watched` open, stops it, calls
        change() and lets it go on. Returns the finished process's result."""
        r, w = os.pipe()
        os.write(w, (PASSWORD + "\n").encode())
        os.close(w)
        proc = subprocess.Popen([base.TARNEL, "add", container, tree, "--password-fd", str(r)],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, pass_fds=(r,))
        os.close(r)
        changed = False
        fd_dir = f"/proc/{proc.pid}/fd"
        while not changed and proc.poll() is None:
            try:
                held = [os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir)]
            except OSError:
                held = []
            if watched in held:
                os.kill(proc.pid, signal.SIGSTOP)
                try:
                    change()
                finally:
                    os.kill(proc.pid, signal.SIGCONT)
                changed = True
            else:
                time.sleep(0.001)
        out, err = proc.communicate(timeout=base.RUN_TIMEOUT)
        self.assertTrue(changed, "the add ended before the change: make the file larger")
        return proc.returncode, err.decode(errors="replace")

    def test_a_file_changed_while_it_is_added_fails_the_add(self):
        container = self.new_tarnel()
        tree = self.path("tree")
        big = os.path.join(tree, "big.bin")
        later = os.path.join(tree, "later.bin")
        other = self.path("other.bin")

        def append(path):
            with open(path, "ab") as f:
                f.write(b"more")

        def replace_later_by(make):
            os.unlink(later)
            make(later)

        def changed(path):
            return f"{path} changed while it was being added"

        cases = {
            "big.bin shrinks": (changed(big), lambda: os.truncate(big, 1 << 20)),
            "big.bin grows": (changed(big), lambda: append(big)),
            "later.bin shrinks": (changed(later), lambda: os.truncate(later, 1 << 20)),
            "later.bin grows": (changed(later), lambda: append(later)),
            "later.bin is replaced": (changed(later), lambda: os.rename(other, later)),
            "later.bin becomes a symlink":
                (changed(later), lambda: replace_later_by(lambda p: os.symlink(big, p))),
            "later.bin becomes a FIFO": (changed(later), lambda: replace_later_by(os.mkfifo)),
            "later.bin is deleted":
                (f"open {later}: No such file or directory", lambda: os.unlink(later)),
        }
        for name, (message, change) in cases.items():
            with self.subTest(name):
                shutil.rmtree(tree, ignore_errors=True)
                os.mkdir(tree)
                with open(big, "wb") as f:
                    f.write(os.urandom(48 << 20))
                for path in (later, other):
                    with open(path, "wb") as f:
                        f.write(os.urandom(3 << 20))
                listing = self.run_tarnel("ls", container, password=PASSWORD).out
                code, err = self.add_while_changing(container, tree, big, change)
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)
                self.assertEqual(self.run_tarnel("ls", container, password=PASSWORD).out,
                                 listing)


@unittest.skipUnless(os.geteuid() == 0, "mounting a read-only file system needs root")
class ReadOnlyFileSystemTest(TarnelTestCase):
    def test_a_tarnel_on_a_read_only_file_system_still_reads(self):
        mount = self.path("ro")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount], check=True)
        try:
            container = os.path.join(mount, "t.tnlx")
            self.init_vault()
            self.run_tarnel("create", container, password=PASSWORD)
            tree = self.make_tree()
            self.run_tarnel("add", container, tree, password=PASSWORD)
            subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
            r = self.run_tarnel("ls", container, password=PASSWORD)
            self.assertIn("/tree/sub/deeper/big.bin", r.out.splitlines())
            r = self.run_tarnel("cat", container, "/tree/a.txt", password=PASSWORD)
            self.assertEqual(r.out, "alpha\n")
            self.run_tarnel("extract", container, self.path("out"), "--permissions",
                            password=PASSWORD)
            self.assertEqual(base.tree_listing(self.path("out", "tree")),
                             base.tree_listing(tree))
            # Writing there is a clear failure.
            r = self.run_tarnel("mkdir", container, "/d", password=PASSWORD, check=1)
            self.assertIn("Read-only file system", r.err)
        finally:
            subprocess.run(["umount", mount], check=True)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
class FreeSpaceLimitTest(TarnelTestCase):
    def test_an_extraction_larger_than_the_free_space_says_where_the_limit_came_from(self):
        mount = self.path("small")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], check=True)
        try:
            container = self.new_tarnel()
            tree = self.path("tree")
            os.makedirs(os.path.join(tree, "d"))
            with open(os.path.join(tree, "d", "big.bin"), "wb") as f:
                f.write(b"\0" * 2_000_000)
            self.run_tarnel("add", container, tree, password=PASSWORD)
            # The whole tarnel, and one directory of it: both stop before writing anything.
            for extra in ([], ["/tree/d"]):
                out = os.path.join(mount, "out")
                r = self.run_tarnel("extract", container, out, *extra, password=PASSWORD,
                                    check=1)
                self.assertIn("total extracted bytes 2000000 exceeds limit", r.err)
                self.assertIn("(the free space at %s; --max-total-bytes sets another limit)"
                              % out, r.err)
                self.assertFalse(os.path.exists(out) and os.listdir(out), extra)
        finally:
            subprocess.run(["umount", mount], check=True)


@unittest.skipUnless(os.geteuid() == 0, "running the agent as another user needs root")
class AgentMemoryTest(TarnelTestCase):
    """The agent runs as an unprivileged user (nobody), as does the process that tries to read
    its memory: the same user, so only the agent's own protection keeps it out."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.agent_dir = self.path("nobody-agent")
        os.mkdir(self.agent_dir, 0o700)
        os.chown(self.agent_dir, NOBODY, NOBODY)
        self.env["TARNEL_SESSION_AGENT_DIR"] = self.agent_dir
        self.env["TARNEL_SESSION_AGENT_LOG"] = os.path.join(self.agent_dir, "agent.log")
        self.env["HOME"] = self.agent_dir
        self.agent = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
             base.TARNEL, "__agent"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.socket = os.path.join(self.agent_dir, "agent.sock")
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket)))

    def tearDown(self):
        self.agent.kill()
        self.agent.wait()
        super().tearDown()

    def as_nobody(self, code):
        return subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
             sys.executable, "-c", code],
            capture_output=True, timeout=60 * base.TIME_SCALE)

    def test_no_core_dump_and_no_reading_of_its_memory(self):
        pid = agent_pid(self.socket)
        self.assertEqual(pid, self.agent.pid)  # setpriv execs the agent
        with open(f"/proc/{pid}/limits") as f:
            core = [line for line in f if line.startswith("Max core file size")]
        self.assertEqual(core[0].split()[4:6], ["0", "0"], core)
        # Not dumpable: the kernel gives its /proc files to root, whoever runs it.
        self.assertEqual(os.stat(f"/proc/{pid}/mem").st_uid, 0)
        r = self.as_nobody(f"open('/proc/{pid}/mem', 'rb')")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"PermissionError", r.stderr)
        # Another process of the same user that did not protect itself is readable, so the
        # refusal above is the agent's own doing.
        r = self.as_nobody("import subprocess\n"
                           "p = subprocess.Popen(['sleep', '30'])\n"
                           "try:\n"
                           "    open(f'/proc/{p.pid}/mem', 'rb').close()\n"
                           "finally:\n"
                           "    p.kill()\n")
        self.assertEqual(r.returncode, 0, r.stderr)


PUT_AS_NOBODY = """
import socket, struct, sys
name, key = b"k", b"\\x01" * int(sys.argv[2])
payload = struct.pack("<H", len(name)) + name + struct.pack("<IIQ", len(key), 0, 60) + key
frame = b"TNX1" + bytes([2]) + struct.pack("<I", len(payload)) + payload
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(frame)
s.shutdown(socket.SHUT_WR)
reply = b""
while chunk := s.recv(65536):
    reply += chunk
print(reply[4], reply[9:].decode())
"""


@unittest.skipUnless(os.geteuid() == 0, "running the agent as another user needs root")
class AgentLockedMemoryTest(TarnelTestCase):
    """The agent as an unprivileged user (nobody) under a locked-memory limit too small for a
    request: the client is told what failed."""

    def test_a_request_the_agent_has_no_secure_memory_for_says_so(self):
        os.chmod(self.dir, 0o755)
        agent_dir = self.path("nobody-agent")
        os.mkdir(agent_dir, 0o700)
        os.chown(agent_dir, NOBODY, NOBODY)
        env = dict(self.env, TARNEL_SESSION_AGENT_DIR=agent_dir, HOME=agent_dir,
                   TARNEL_SESSION_AGENT_LOG=os.path.join(agent_dir, "agent.log"))
        nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
        agent = subprocess.Popen(
            nobody + ["sh", "-c", 'ulimit -l 8 && exec "$0" __agent', base.TARNEL], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            socket_path = os.path.join(agent_dir, "agent.sock")
            self.assertTrue(wait_for(lambda: os.path.exists(socket_path)))
            for size in [10, 100_000]:
                with self.subTest(size=size):
                    r = subprocess.run(nobody + [sys.executable, "-c", PUT_AS_NOBODY,
                                                 socket_path, str(size)],
                                       capture_output=True, timeout=60 * base.TIME_SCALE)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # An Error reply (0xFF) naming the failure, not "invalid request".
                    self.assertEqual(
                        r.stdout.decode(),
                        "255 session agent could not read the request: "
                        "weakened secure memory allocation is disabled\n")
        finally:
            agent.kill()
            agent.wait()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    base.TARNEL = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
