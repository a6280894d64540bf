#!/usr/bin/env python3
"""End-to-end tests of the tarnel command on temporary trees.

Usage: tarnel_command_test.py TARNEL_BINARY [TestClass ...]

Every test runs the program with a private vault directory, agent directory and agent log
(TARNEL_VAULT_DIR, TARNEL_SESSION_AGENT_DIR, TARNEL_SESSION_AGENT_LOG), without the desktop's
secret store, and stops the agent it may have started.
"""

import fcntl
import hashlib
import os
import pty
import resource
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TARNEL = None
PASSWORD = "correct horse battery staple"
VAULT_PASSWORD = "vault password for the tests"
# A limit that only turns a hang into a failure, stretched on a small or busy machine.
TIME_SCALE = int(os.environ.get("TARNEL_TIME_SCALE", "1"))
RUN_TIMEOUT = 120 * TIME_SCALE


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sanitized():
    """Whether TARNEL was built with the address sanitizer."""
    with open(TARNEL, "rb") as f:
        return b"AddressSanitizer" in f.read()


def tree_listing(root):
    """(relative path, kind, mode, content digest or link text) of every entry below root."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out.append((rel, "l", None, os.readlink(path)))
            elif stat.S_ISDIR(st.st_mode):
                out.append((rel, "d", stat.S_IMODE(st.st_mode), None))
            else:
                out.append((rel, "f", stat.S_IMODE(st.st_mode), sha256(path)))
    return sorted(out)


class TarnelTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-command-test-")
        os.chmod(self.dir, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("TARNEL_") and k not in ("DBUS_SESSION_BUS_ADDRESS",)}
        self.env.update({
            "TARNEL_VAULT_DIR": os.path.join(self.dir, "vault"),
            "TARNEL_SESSION_AGENT_DIR": os.path.join(self.dir, "agent"),
            "TARNEL_SESSION_AGENT_LOG": os.path.join(self.dir, "agent.log"),
            "TARNEL_LOCK_TIMEOUT_MS": "2000",
        })
        # The auto-open scope is the vault directory's own (default "vault"): the agent keeps
        # the vault's owner key after `vault init`, and every tarnel asks for its password.
        # There is no session bus, so no desktop secret store is reached.
        # The sanitizers' leak check does not follow the agent's fork; keep its report quiet.
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=1")

    def tearDown(self):
        self.run_tarnel("agent", "stop", check=None)
        for dirpath, dirnames, _ in os.walk(self.dir):
            for name in dirnames:
                path = os.path.join(dirpath, name)
                # A link among them is never followed: chmod would change what it names
                # (a test's link to "/", say) instead.
                if os.path.islink(path):
                    continue
                try:
                    os.chmod(path, 0o700)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_tarnel(self, *args, password=None, check=0, stdin=None, env=None, **kwargs):
        """Runs tarnel; a password (or a list of lines) goes in on descriptor 3."""
        argv = [TARNEL, *args]
        pass_fds = ()
        read_fd = None
        if password is not None:
            lines = [password] if isinstance(password, str) else password
            read_fd, write_fd = os.pipe()
            os.write(write_fd, "".join(line + "\n" for line in lines).encode())
            os.close(write_fd)
            os.set_inheritable(read_fd, True)
            pass_fds = (read_fd,)
            argv += ["--password-fd", str(read_fd)]
        try:
            if "input" not in kwargs:
                kwargs["stdin"] = stdin or subprocess.DEVNULL
            result = subprocess.run(argv, env=env or self.env, capture_output=True,
                                    pass_fds=pass_fds, timeout=RUN_TIMEOUT, **kwargs)
        finally:
            if read_fd is not None:
                os.close(read_fd)
        result.out = result.stdout.decode(errors="replace")
        result.err = result.stderr.decode(errors="replace")
        if check is not None:
            self.assertEqual(result.returncode, check,
                             f"tarnel {' '.join(args)}: {result.err}{result.out}")
        return result

    def run_on_terminal(self, argv, replies):
        """Runs tarnel with a new pseudo-terminal as its controlling terminal; answers each
        prompt with the next reply. Returns (exit status, what the terminal showed)."""
        master, slave = pty.openpty()

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen([TARNEL, *argv], env=self.env, stdin=slave, stdout=slave,
                                stderr=slave, preexec_fn=become_session_leader, close_fds=True)
        os.close(slave)
        shown = b""
        pending = list(replies)
        # What the terminal showed since the last reply: the newline the program writes after
        # reading one is not a new prompt (a reply sent then would be flushed by its mode reset).
        answered_at = 0
        deadline = time.time() + RUN_TIMEOUT
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
                if shown[answered_at:].rstrip(b" ").endswith(b":"):
                    if not pending:
                        # A prompt nobody expected: stop rather than wait at it.
                        proc.kill()
                        break
                    os.write(master, pending.pop(0).encode() + b"\n")
                    answered_at = len(shown)
            elif proc.poll() is not None:
                break
        proc.wait(timeout=RUN_TIMEOUT)
        os.close(master)
        return proc.returncode, shown.decode(errors="replace")

    def init_vault(self):
        self.run_tarnel("vault", "init", password=VAULT_PASSWORD)

    def make_tree(self, name="tree"):
        root = self.path(name)
        os.makedirs(os.path.join(root, "sub", "deeper"))
        os.makedirs(os.path.join(root, "empty"))
        with open(os.path.join(root, "a.txt"), "w") as f:
            f.write("alpha\n")
        with open(os.path.join(root, "sub", "run.sh"), "w") as f:
            f.write("#!/bin/sh\necho hi\n")
        os.chmod(os.path.join(root, "sub", "run.sh"), 0o755)
        with open(os.path.join(root, "sub", "deeper", "big.bin"), "wb") as f:
            f.write(os.urandom(300_000) + b"z" * 700_000)
        open(os.path.join(root, "sub", "zero-length"), "wb").close()
        os.chmod(os.path.join(root, "a.txt"), 0o640)
        os.symlink("a.txt", os.path.join(root, "link-in"))
        os.symlink("../a.txt", os.path.join(root, "sub", "link-up"))
        os.chmod(os.path.join(root, "sub"), 0o750)
        return root

    def kill_create_waiting_for_content(self, container, *args, env=None, password=PASSWORD):
        """Starts `tarnel create container - --as /in.txt ARGS`, kills it (SIGKILL) once its new
        file is being written beside the path and it waits for more of standard input."""
        directory, name = os.path.split(container)
        def staged():
            return [n for n in os.listdir(directory) if n.startswith("." + name + ".create-")]
        argv = [TARNEL, "create", container, "-", "--as", "/in.txt", *args]
        pass_fds = ()
        if password is not None:
            read_fd, write_fd = os.pipe()
            os.write(write_fd, (password + "\n").encode())
            os.close(write_fd)
            os.set_inheritable(read_fd, True)
            argv += ["--password-fd", str(read_fd)]
            pass_fds = (read_fd,)
        proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                pass_fds=pass_fds)
        for fd in pass_fds:
            os.close(fd)
        try:
            proc.stdin.write(b"partial content")
            proc.stdin.flush()
            deadline = time.time() + RUN_TIMEOUT
            while not staged() and time.time() < deadline:
                time.sleep(0.02)
            self.assertTrue(staged(), os.listdir(directory))
            time.sleep(0.3)
            self.assertFalse(os.path.exists(container))
        finally:
            proc.kill()
            proc.wait(timeout=RUN_TIMEOUT)
            proc.stdin.close()

    def peak_rss_kib(self, *args, env=None, password=None):
        """The peak resident size of one tarnel run, which must succeed."""
        argv = [TARNEL, *args]
        pass_fds = ()
        read_fd = None
        if password is not None:
            read_fd, write_fd = os.pipe()
            os.write(write_fd, (password + "\n").encode())
            os.close(write_fd)
            pass_fds = (read_fd,)
            argv += ["--password-fd", str(read_fd)]
        try:
            proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    pass_fds=pass_fds)
        finally:
            if read_fd is not None:
                os.close(read_fd)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, err)
        return usage.ru_maxrss

    def small_and_large_trees(self, size):
        """Two trees, "small" and "large", each with note.txt; the large one also holds size
        random bytes in big.bin."""
        trees = {}
        for name, big in (("small", 0), ("large", size)):
            trees[name] = self.path(name)
            os.mkdir(trees[name])
            with open(os.path.join(trees[name], "note.txt"), "w") as f:
                f.write("note\n")
            if big:
                with open(os.path.join(trees[name], "big.bin"), "wb") as f:
                    f.write(os.urandom(big))
        return trees

    def assert_reading_costs_no_copy(self, tarnels, size, env, password=None):
        """ls, cat and extract of tarnels["large"] (holding size bytes more) take no more memory
        than of tarnels["small"], short of half of size: a copy of its bytes would cost it all.
        Each holds /NAME/note.txt."""
        if sanitized():
            self.skipTest("the sanitizers' allocator keeps what is freed")
        steps = {
            "cat": lambda name: ["cat", tarnels[name], "/%s/note.txt" % name],
            "ls": lambda name: ["ls", tarnels[name]],
            "extract": lambda name: ["extract", tarnels[name], self.path("out-" + name),
                                     "--quiet"],
        }
        for step, argv in steps.items():
            with self.subTest(command=step):
                peaks = {name: self.peak_rss_kib(*argv(name), env=env, password=password)
                         for name in tarnels}
                self.assertLess(peaks["large"] - peaks["small"], (size >> 10) // 2, peaks)

    def new_tarnel(self, name="t.tnlx"):
        self.init_vault()
        container = self.path(name)
        self.run_tarnel("create", container, password=PASSWORD)
        return container


class UsageTest(TarnelTestCase):
    # Each subcommand, called wrongly: exit 2, the problem and exactly one usage line.
    WRONG_CALLS = [
        (["create"], "usage: tarnel create FILE"),
        (["create", "a", "--to"], "usage: tarnel create FILE"),
        (["create", "a", "-"], "usage: tarnel create FILE"),
        (["add", "x.tnlx", "a", "--as", "/b"], "usage: tarnel add FILE HOSTPATH..."),
        (["add", "x.tnlx"], "usage: tarnel add FILE HOSTPATH..."),
        (["ls"], "usage: tarnel ls FILE"),
        (["ls", "a", "b", "c"], "usage: tarnel ls FILE"),
        (["cat", "x.tnlx"], "usage: tarnel cat FILE PATH"),
        (["extract", "x.tnlx"], "usage: tarnel extract FILE DEST"),
        (["extract", "x", "d", "--max-entries", "many"], "usage: tarnel extract FILE DEST"),
        (["rm", "x.tnlx"], "usage: tarnel rm FILE PATH"),
        (["mv", "x.tnlx", "/a"], "usage: tarnel mv FILE FROM TO"),
        (["mkdir", "x.tnlx"], "usage: tarnel mkdir FILE PATH"),
        (["info"], "usage: tarnel info FILE"),
        (["agent", "status", "extra"], "usage: tarnel agent status"),
        (["agent", "stop", "--bogus"], "usage: tarnel agent stop"),
        (["ls", "x.tnlx", "--password-fd"], "usage: tarnel ls FILE"),
        (["ls", "x.tnlx", "--password-fd", "three"], "usage: tarnel ls FILE"),
        (["add", "x.tnlx", "dir", "--at"], "usage: tarnel add FILE HOSTPATH..."),
        (["ls", "x.tnlx", "-l=1"], "usage: tarnel ls FILE"),
    ]
    VAULT_WRONG_CALLS = [
        (["vault", "init", "extra"], "usage: tarnel vault init"),
        (["vault", "status", "extra"], "usage: tarnel vault status"),
        (["vault", "passwd", "extra"], "usage: tarnel vault passwd"),
        (["vault", "backup"], "usage: tarnel vault backup ARCHIVE"),
        (["vault", "restore"], "usage: tarnel vault restore ARCHIVE"),
        (["vault", "replace", "extra"], "usage: tarnel vault replace"),
        (["vault", "replace"], "usage: tarnel vault replace --yes"),
        (["vault", "scope", "a", "b"], "usage: tarnel vault scope"),
    ]

    def test_wrong_calls_exit_2_with_one_usage_line(self):
        for argv, usage in self.WRONG_CALLS + self.VAULT_WRONG_CALLS:
            with self.subTest(argv=argv):
                r = self.run_tarnel(*argv, check=2)
                lines = r.err.splitlines()
                self.assertEqual(len([l for l in lines if l.startswith("usage: ")]), 1, r.err)
                self.assertTrue(lines[0].startswith("tarnel: "), r.err)
                self.assertTrue(lines[-1].startswith(usage), r.err)
                self.assertEqual(r.out, "")

    def test_every_command_has_help(self):
        top = self.run_tarnel("--help")
        names = []
        for line in top.out.splitlines():
            if line.startswith("  ") and not line.startswith("   "):
                words = line.split()
                names.append(words[:2] if words[0] in ("vault", "agent") else words[:1])
        self.assertIn(["add"], names)
        self.assertIn(["agent", "status"], names)
        for name in names:
            with self.subTest(name=name):
                r = self.run_tarnel(*name, "--help")
                self.assertTrue(r.out.startswith("usage: tarnel " + " ".join(name)), r.out)

    def test_unknown_command_and_bare_group(self):
        r = self.run_tarnel("frobnicate", check=2)
        self.assertIn('unknown command "frobnicate"', r.err)
        r = self.run_tarnel("agent", check=2)
        self.assertIn("agent status", r.err)
        r = self.run_tarnel(check=2)
        self.assertIn("usage: tarnel COMMAND", r.err)

    def test_version_and_the_dash_rule_in_every_help(self):
        r = self.run_tarnel("--version")
        first, second = r.out.splitlines()
        self.assertRegex(first, r"^tarnel \d+\.\d+\.\d+$")
        self.assertRegex(second, r"^C interface ABI 1; tarnel format 1, vault structure 2$")
        # A value that starts with "-" is read as an option unless "--" comes before it; every
        # --help says so.
        self.assertIn('goes after "--"', self.run_tarnel("--help").out)
        self.assertIn('goes after "--"', self.run_tarnel("add", "--help").out)

    def test_agent_command_serves_before_anything_else(self):
        # "__agent" is the session agent; with a second argument it is an unknown command.
        r = self.run_tarnel("__agent", "x", check=2)
        self.assertIn("unknown command", r.err)


class EntriesTest(TarnelTestCase):
    def test_add_list_cat_extract_round_trip(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        self.assertEqual(stat.S_IMODE(os.stat(container).st_mode), 0o600)
        self.run_tarnel("add", container, tree, password=PASSWORD)

        listed = self.run_tarnel("ls", container, password=PASSWORD).out.splitlines()
        self.assertEqual(listed, [
            "/tree", "/tree/a.txt", "/tree/empty", "/tree/link-in", "/tree/sub",
            "/tree/sub/deeper", "/tree/sub/deeper/big.bin", "/tree/sub/link-up",
            "/tree/sub/run.sh", "/tree/sub/zero-length"])
        long = self.run_tarnel("ls", container, "-l", password=PASSWORD).out.splitlines()
        self.assertIn("-rw-r----- 0640            6 /tree/a.txt", long)
        self.assertIn("-rwxr-xr-x 0755           18 /tree/sub/run.sh", long)
        self.assertIn("drwxr-x--- 0750            0 /tree/sub", long)
        self.assertIn("lrwxrwxrwx 0777            0 /tree/link-in -> /tree/a.txt", long)
        self.assertIn("-rw-r--r-- 0644      1000000 /tree/sub/deeper/big.bin", long)

        globbed = self.run_tarnel("ls", container, "/tree/**/*.sh", password=PASSWORD)
        self.assertEqual(globbed.out.splitlines(), ["/tree/sub/run.sh"])

        cat = self.run_tarnel("cat", container, "/tree/sub/deeper/big.bin", password=PASSWORD)
        with open(os.path.join(tree, "sub", "deeper", "big.bin"), "rb") as f:
            self.assertEqual(cat.stdout, f.read())
        cat = self.run_tarnel("cat", container, "tree/a.txt", "/tree/sub/zero-length",
                              password=PASSWORD)
        self.assertEqual(cat.stdout, b"alpha\n")

        out = self.path("out")
        self.run_tarnel("extract", container, out, "--permissions", password=PASSWORD)
        self.assertEqual(tree_listing(os.path.join(out, "tree")), tree_listing(tree))

        # Without --permissions, what is written is private to the user.
        private = self.path("private")
        self.run_tarnel("extract", container, private, password=PASSWORD)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(private, "tree", "a.txt")).st_mode),
                         0o600)

    def test_add_at_directory_and_replace_a_file(self):
        container = self.new_tarnel()
        host = self.path("note.txt")
        with open(host, "w") as f:
            f.write("one")
        self.run_tarnel("add", container, host, "--at", "/docs/2024", password=PASSWORD)
        with open(host, "w") as f:
            f.write("two, longer")
        self.run_tarnel("add", container, host, "--at", "docs/2024", password=PASSWORD)
        r = self.run_tarnel("cat", container, "/docs/2024/note.txt", password=PASSWORD)
        self.assertEqual(r.out, "two, longer")

    def test_the_tarnel_is_never_added_to_itself(self):
        tree = self.make_tree()
        self.init_vault()
        container = os.path.join(tree, "inside.tnlx")
        self.run_tarnel("create", container, password=PASSWORD)
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn("inside.tnlx is the tarnel being added to; skipped", r.err)
        listed = self.run_tarnel("ls", container, password=PASSWORD).out.splitlines()
        self.assertNotIn("/tree/inside.tnlx", listed)
        self.assertIn("/tree/a.txt", listed)

    def test_the_lock_file_the_add_holds_is_never_added(self):
        # Known by device and inode: the tarnel is named through a link to the tree, so its lock
        # file is met by another path, while a file merely named like a lock file is kept.
        tree = self.make_tree()
        self.init_vault()
        self.run_tarnel("create", os.path.join(tree, "inside.tnlx"), password=PASSWORD)
        alias = self.path("alias")
        os.symlink(tree, alias)
        with open(os.path.join(tree, ".other.tnlx.lock"), "w") as f:
            f.write("not ours")
        r = self.run_tarnel("add", os.path.join(alias, "inside.tnlx"), tree, password=PASSWORD)
        self.assertIn(f"{tree}/.inside.tnlx.lock is the lock file of the tarnel being added to; "
                      "skipped", r.err)
        listed = self.run_tarnel("ls", os.path.join(alias, "inside.tnlx"),
                                 password=PASSWORD).out.splitlines()
        self.assertNotIn("/tree/.inside.tnlx.lock", listed)
        self.assertNotIn("/tree/inside.tnlx", listed)
        self.assertIn("/tree/.other.tnlx.lock", listed)
        self.assertIn("/tree/a.txt", listed)

    def test_a_name_no_tarnel_path_may_hold_fails_the_add_and_names_it(self):
        # name: (as the message shows it, why); the name is never written raw to the terminal.
        cases = {
            b"new\nline": (b"new\\nline", b"holds a control character"),
            b"\x1b[31mred": (b"\\x1b[31mred", b"holds a control character"),
            b"back\\slash": (b"back\\\\slash", b'holds "\\"'),
            b"10:30": (b"10:30", b'holds ":"'),
            b"bad\xff": (b"bad\\xff", b"is not UTF-8 text"),
            b"c1\xc2\x9bcsi": (b"c1\\xc2\\x9bcsi", b"holds a control character"),
            b"zero\xe2\x80\x8bwidth": (b"zero\xe2\x80\x8bwidth", b"holds an invisible"),
        }
        container = self.new_tarnel()
        held = self.path("held")
        os.mkdir(held)
        with open(os.path.join(held, "kept.txt"), "w") as f:
            f.write("kept")
        self.run_tarnel("add", container, held, password=PASSWORD)
        before = sha256(container)
        for i, (name, (shown, why)) in enumerate(cases.items()):
            fresh = self.path(f"fresh{i}").encode()
            os.makedirs(os.path.join(fresh, b"sub"))
            # The walk meets it as a file in a new directory, as a directory in one the tarnel
            # holds, and as the host path given itself.
            with open(os.path.join(fresh, b"sub", name), "w") as f:
                f.write("x")
            os.mkdir(os.path.join(held.encode(), name))
            places = {
                "in a new directory": (fresh, os.path.join(fresh, b"sub", shown)),
                "in a held directory": (held.encode(), os.path.join(held.encode(), shown)),
                "given itself": (os.path.join(fresh, b"sub", name),
                                 os.path.join(fresh, b"sub", shown)),
            }
            for place, (source, named) in places.items():
                with self.subTest(name=name, place=place):
                    r = self.run_tarnel("add", container, os.fsdecode(source), password=PASSWORD,
                                        check=1)
                    self.assertTrue(
                        r.stderr.startswith(b"tarnel: " + named + b" cannot be added: "), r.stderr)
                    self.assertIn(why, r.stderr)
                    self.assertTrue(r.stderr.endswith(b"; nothing was added\n"), r.stderr)
                    self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                    self.assertNotIn(b"\x1b", r.stderr)
                    self.assertEqual(sha256(container), before)
            os.rmdir(os.path.join(held.encode(), name))
        # Every name is fine, but the 65th level is one too deep.
        deep = os.path.join(self.path("deep"), *["d"] * 64)
        os.makedirs(deep)
        r = self.run_tarnel("add", container, self.path("deep"), password=PASSWORD, check=1)
        self.assertEqual(r.err, f"tarnel: {deep} cannot be added: it lies deeper than the 64 "
                         "levels a tarnel path may have; nothing was added\n")
        self.assertEqual(sha256(container), before)
        # A link whose target no tarnel link may name: the link is named, the target escaped.
        for target, shown in ((b"x\ny", b"x\\ny"), (b"a:b", b"a:b"), (b"\xff", b"\\xff"),
                              (b"/", b"/")):
            with self.subTest(target=target):
                tree = self.path("links").encode()
                shutil.rmtree(tree, ignore_errors=True)
                os.mkdir(tree)
                os.symlink(target, os.path.join(tree, b"l"))
                r = self.run_tarnel("add", container, os.fsdecode(tree), password=PASSWORD,
                                    check=1)
                self.assertEqual(r.stderr, b"tarnel: " + os.path.join(tree, b"l") +
                                 b" cannot be added: it links to " + shown +
                                 b", which no tarnel link may name; nothing was added\n")
                self.assertEqual(sha256(container), before)

    def test_a_wide_tree_is_added_within_a_small_descriptor_limit(self):
        # Files waiting to be read hold their directories open (more of them than the read-ahead
        # holds in memory); the walk must not run out of descriptors however many wait.
        tree = self.path("wide")
        for i in range(600):
            os.makedirs(os.path.join(tree, f"d{i:03}"))
            with open(os.path.join(tree, f"d{i:03}", "f"), "w") as f:
                f.write(str(i).ljust(48 << 10))
        container = self.new_tarnel()
        r = self.run_tarnel("add", container, tree, password=PASSWORD,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                  (128, 128)))
        self.assertIn("1201 added, 0 replaced, 0 unchanged", r.out)
        cat = self.run_tarnel("cat", container, "/wide/d599/f", password=PASSWORD)
        self.assertEqual(cat.out.rstrip(), "599")

    def test_a_tree_many_times_the_read_ahead_round_trips_exactly(self):
        # Files read ahead wait in memory that later files reuse: a larger file's bytes lie
        # where a smaller one goes next, and the memory wraps around many times. Sizes at the
        # edges (empty, one byte, around the alignment of the reuse, the largest file read
        # ahead and the smallest one mapped instead), each file with content of its own.
        sizes = [1 << 20, (1 << 20) - 1, (1 << 20) + 1, 777_777, 65, 64, 63, 1, 0, 4097,
                 300_000]
        tree = self.path("cycled")
        os.makedirs(os.path.join(tree, "sub"))
        for i in range(12 * len(sizes)):
            size = sizes[i % len(sizes)]
            # Every other file in a directory of its own: the walk's order goes in and out.
            where = os.path.join(tree, "sub") if i % 2 else tree
            with open(os.path.join(where, f"f{i:03}"), "wb") as f:
                f.write(hashlib.shake_256(b"%d" % i).digest(size) if size else b"")
        container = self.new_tarnel()
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn(f"{12 * len(sizes) + 2} added, 0 replaced, 0 unchanged", r.out)
        out = self.path("out")
        self.run_tarnel("extract", container, out, "--permissions", password=PASSWORD)
        self.assertEqual(tree_listing(os.path.join(out, "cycled")), tree_listing(tree))

    def test_rm_mv_mkdir(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        self.run_tarnel("mkdir", container, "/new/a/b", "-p", password=PASSWORD)
        self.run_tarnel("mv", container, "/tree/sub", "/new/a/b/moved", password=PASSWORD)
        self.run_tarnel("rm", container, "/tree/a.txt", "/tree/link-in", password=PASSWORD)
        r = self.run_tarnel("rm", container, "/new", password=PASSWORD, check=1)
        self.assertTrue(r.err.startswith("tarnel: "), r.err)
        self.run_tarnel("rm", container, "/tree/empty", password=PASSWORD)
        self.run_tarnel("rm", container, "/tree", password=PASSWORD)
        listed = self.run_tarnel("ls", container, password=PASSWORD, check=0).out.splitlines()
        self.assertIn("/new/a/b/moved/deeper/big.bin", listed)
        self.assertFalse(any(p.startswith("/tree") for p in listed), listed)
        self.run_tarnel("rm", container, "/new", "-r", password=PASSWORD)
        listed = self.run_tarnel("ls", container, password=PASSWORD).out.splitlines()
        self.assertFalse(any(p.startswith("/new") for p in listed), listed)

    def test_failed_operations_change_nothing(self):
        container = self.new_tarnel()
        self.run_tarnel("mkdir", container, "/d", password=PASSWORD)
        tree = self.make_tree()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        before = sha256(container)
        cases = [
            ["mv", container, "/missing", "/x"],
            # The target of a move must not exist: nothing standing there is replaced.
            ["mv", container, "/tree/a.txt", "/tree/sub/run.sh"],
            ["mv", container, "/tree/sub/run.sh", "/tree/link-in"],
            ["mv", container, "/tree/link-in", "/tree/a.txt"],
            ["mv", container, "/tree/sub", "/tree/a.txt"],
            ["mv", container, "/tree/a.txt", "/d"],
            ["mkdir", container, "/d"],
            ["rm", container, "/nothing-here"],
            ["cat", container, "/d"],
            ["add", container, self.path("no-such-host-file")],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                r = self.run_tarnel(*argv, password=PASSWORD, check=1)
                self.assertTrue(r.err.startswith("tarnel: "), r.err)
                self.assertEqual(sha256(container), before)

    def test_create_refuses_an_existing_file(self):
        container = self.new_tarnel()
        before = sha256(container)
        r = self.run_tarnel("create", container, password=PASSWORD, check=1)
        self.assertIn("exists", r.err)
        self.assertEqual(sha256(container), before)

    def test_create_with_content_is_at_its_path_whole_or_not_at_all(self):
        self.init_vault()
        container = self.path("c.tnlx")

        def left_behind():
            # The lock file beside the path stays after any create, as after any open.
            return sorted(n for n in os.listdir(self.dir) if "c.tnlx" in n and n != ".c.tnlx.lock")

        # Killed while it waits for its content: nothing is at the path.
        self.kill_create_waiting_for_content(container)
        self.assertFalse(os.path.exists(container))

        # Content that fails (a file larger than an entry holds): nothing at all is left.
        tree = self.path("with-huge")
        os.mkdir(tree)
        with open(os.path.join(tree, "huge.bin"), "wb") as f:
            f.truncate(4_000_000_000)
        r = self.run_tarnel("create", container, tree, password=PASSWORD, check=1)
        self.assertIn("was not created", r.err)
        self.assertEqual(left_behind(), [])

        # The next create there works, and leaves only the tarnel.
        tree = self.make_tree()
        self.run_tarnel("create", container, tree, password=PASSWORD)
        self.assertEqual(left_behind(), ["c.tnlx"])
        self.assertEqual(stat.S_IMODE(os.stat(container).st_mode), 0o600)
        listed = self.run_tarnel("ls", container, password=PASSWORD).out
        self.assertIn("/tree/sub/run.sh", listed.splitlines())
        self.assertIn("slot 1: password", self.run_tarnel("info", container).out)

        # Made inside the tree it packs: neither the file being written nor a lock goes in.
        inside = self.path("inside")
        os.mkdir(inside)
        with open(os.path.join(inside, "kept.txt"), "w") as f:
            f.write("kept\n")
        own = os.path.join(inside, "own.tnlx")
        r = self.run_tarnel("create", own, os.path.join(inside, "."), password=PASSWORD)
        self.assertIn("is the tarnel being added to; skipped", r.err)
        self.assertEqual(self.run_tarnel("ls", own, password=PASSWORD).out.splitlines(),
                         ["/kept.txt"])

    def test_info_needs_no_password(self):
        container = self.new_tarnel()
        r = self.run_tarnel("info", container)
        self.assertIn("header: valid", r.out)
        self.assertIn("key slots: 1", r.out)
        self.assertIn("slot 1: password (argon2id+chacha20-poly1305)", r.out)


class PasswordsTest(TarnelTestCase):
    def test_wrong_password_exits_1_and_changes_nothing(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        before = sha256(container)
        for argv in (["ls", container], ["add", container, tree], ["rm", container, "/tree/a.txt"],
                     ["mkdir", container, "/x"], ["extract", container, self.path("out")]):
            with self.subTest(argv=argv[0]):
                r = self.run_tarnel(*argv, password="not the password", check=1)
                self.assertTrue(r.err.startswith("tarnel: "), r.err)
                self.assertEqual(r.err.count("\n"), 1, r.err)
                self.assertEqual(sha256(container), before)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_password_fd_any_descriptor_and_not_in_argv(self):
        container = self.new_tarnel()
        # Descriptor 0 works as any other.
        r = subprocess.run([TARNEL, "ls", container, "--password-fd", "0"], env=self.env,
                           input=(PASSWORD + "\n").encode(), capture_output=True,
                           timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Without a trailing newline too.
        r = subprocess.run([TARNEL, "ls", container, "--password-fd=0"], env=self.env,
                           input=PASSWORD.encode(), capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A closed descriptor is a clean failure.
        r = self.run_tarnel("ls", container, "--password-fd", "97", check=1)
        self.assertIn("descriptor 97", r.err)

    def test_no_terminal_and_no_descriptor_is_a_clean_failure(self):
        container = self.new_tarnel()
        r = subprocess.run([TARNEL, "ls", container], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=RUN_TIMEOUT, start_new_session=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("--password-fd", r.stderr.decode())

    def test_terminal_password_is_not_echoed_and_asked_twice_when_set(self):
        self.init_vault()
        container = self.path("t.tnlx")
        status, shown = self.run_on_terminal(["create", container], ["tty secret", "tty secret"])
        self.assertEqual(status, 0, shown)
        self.assertNotIn("tty secret", shown)
        self.assertIn("Repeat the password:", shown)
        status, shown = self.run_on_terminal(["ls", container], ["tty secret"])
        self.assertEqual(status, 0, shown)

        other = self.path("u.tnlx")
        status, shown = self.run_on_terminal(["create", other], ["one", "two"])
        self.assertEqual(status, 1, shown)
        self.assertIn("differ", shown)
        self.assertFalse(os.path.exists(other))


class PromptsTest(TarnelTestCase):
    """What a command asks, and when, seen on a terminal."""

    def test_what_needs_no_secret_is_checked_before_any_prompt(self):
        container = self.new_tarnel()
        os.mkdir(self.path("dir.tnlx"))
        with open(self.path("text.tnlx"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        cases = [
            (["ls", self.path("missing.tnlx")], "missing.tnlx: No such file or directory"),
            (["ls", self.path("text.tnlx")], "text.tnlx is not a tarnel"),
            (["add", self.path("dir.tnlx"), container], "dir.tnlx is not a regular file"),
            (["add", container, self.path("no-such-tree")], "no-such-tree: No such file"),
            (["create", container], "t.tnlx exists; nothing was created"),
            (["create", self.path("no-dir", "x.tnlx")], "no-dir: No such file or directory"),
        ]
        without_vault = [
            (["create", self.path("new.tnlx")], "run `tarnel vault init` first"),
            (["mkdir", container, "/d"], "run `tarnel vault init` first"),
        ]
        for case in cases + [None] + without_vault:
            if case is None:
                self.run_tarnel("agent", "stop")
                shutil.rmtree(self.env["TARNEL_VAULT_DIR"])
                continue
            argv, expected = case
            with self.subTest(argv=argv):
                status, shown = self.run_on_terminal(argv, [])
                self.assertEqual(status, 1, shown)
                self.assertIn(expected, shown)
                self.assertNotIn("assword", shown)
        self.assertFalse(os.path.exists(self.path("new.tnlx")))

    def test_a_locked_vault_is_asked_for_once_after_the_tarnel(self):
        container = self.new_tarnel()
        tree = self.make_tree()
        self.run_tarnel("agent", "stop")  # the vault's owner key goes with it
        status, shown = self.run_on_terminal(["add", container, tree], [PASSWORD, VAULT_PASSWORD])
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.count("Password for"), 1, shown)
        self.assertEqual(shown.count("Vault password:"), 1, shown)
        self.assertLess(shown.index("Password for"), shown.index("Vault password:"))
        # The vault stays unlocked for the next command.
        status, shown = self.run_on_terminal(["mkdir", container, "/d"], [PASSWORD])
        self.assertEqual(status, 0, shown)
        self.assertNotIn("Vault password:", shown)

        self.run_tarnel("agent", "stop")
        before = sha256(container)
        status, shown = self.run_on_terminal(["mkdir", container, "/e"], [PASSWORD, "not it"])
        self.assertEqual(status, 1, shown)
        self.assertIn("wrong vault password", shown)
        self.assertEqual(sha256(container), before)

    def test_wrong_password_and_damage_are_told_apart(self):
        container = self.new_tarnel()
        self.run_tarnel("add", container, self.make_tree(), password=PASSWORD)
        r = self.run_tarnel("ls", container, password="not the password", check=1)
        self.assertEqual(r.err, "tarnel: wrong password for %s\n" % container)
        # The newest contents page sits at the end of the file: damage there after the header.
        with open(container, "rb") as f:
            data = bytearray(f.read())
        damaged = self.path("damaged.tnlx")
        for offset in range(len(data) - 512, 4096, -509):
            data[offset] ^= 0xFF
            with open(damaged, "wb") as f:
                f.write(data)
            r = self.run_tarnel("ls", damaged, password=PASSWORD, check=None)
            data[offset] ^= 0xFF
            if r.returncode != 0:
                break
        self.assertEqual(r.returncode, 1, r.err)
        self.assertIn("damaged.tnlx is damaged", r.err)
        self.assertIn("tarnel recover " + damaged, r.err)

    def test_a_wait_for_the_lock_says_who_holds_it(self):
        container = self.new_tarnel()
        env = dict(self.env, TARNEL_LOCK_TIMEOUT_MS="20000")
        note = "t.tnlx is locked by pid %d (%s); waiting for it\n" % (
            os.getpid(), os.path.realpath(sys.executable))
        for argv in (["mkdir", container, "/d"], ["ls", container]):
            with self.subTest(command=argv[0]):
                holder = os.open(self.path(".t.tnlx.lock"), os.O_RDWR)
                fcntl.flock(holder, fcntl.LOCK_EX)
                read_fd, write_fd = os.pipe()
                os.write(write_fd, (PASSWORD + "\n").encode())
                os.close(write_fd)
                proc = subprocess.Popen([TARNEL, *argv, "--password-fd", str(read_fd)],
                                        env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        pass_fds=(read_fd,))
                os.close(read_fd)
                # The note comes while the command waits, not only when it gives up.
                line = proc.stderr.readline().decode()
                fcntl.flock(holder, fcntl.LOCK_UN)
                os.close(holder)
                self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0, line)
                self.assertTrue(line.endswith(note), line)
                # One wait, one note: trying the agent's key first is no second wait.
                self.assertEqual(proc.stderr.read().decode(), "")
                proc.stdout.close()
                proc.stderr.close()

    def test_passwd_asks_the_current_password_though_the_agent_holds_the_key(self):
        container = self.new_tarnel()
        self.run_tarnel("vault", "scope", "tarnels")
        self.run_tarnel("ls", container, password=PASSWORD)
        self.run_tarnel("ls", container)  # the agent's copy of the key opens it now
        status, shown = self.run_on_terminal(["passwd", container], ["wrong", "n1", "n1"])
        self.assertEqual(status, 1, shown)
        self.assertIn("Password for", shown)
        self.assertIn("wrong password", shown)
        status, shown = self.run_on_terminal(["passwd", container], [PASSWORD, "n1", "n1"])
        self.assertEqual(status, 0, shown)
        self.assertLess(shown.index("Password for"), shown.index("New password"))
        self.run_tarnel("ls", container, password="n1")


class HostileTest(TarnelTestCase):
    def test_damaged_or_foreign_files_give_clean_errors(self):
        container = self.new_tarnel()
        with open(container, "rb") as f:
            good = f.read()
        cases = {
            "random.tnlx": os.urandom(20000),
            "empty.tnlx": b"",
            "truncated.tnlx": good[: len(good) // 2],
            "header-only.tnlx": good[:96],
            "flipped.tnlx": good[:200] + bytes([good[200] ^ 0xFF]) + good[201:],
            "text.tnlx": b"not a tarnel at all\n" * 100,
        }
        for name, data in cases.items():
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(data)
        os.mkfifo(self.path("fifo.tnlx"))
        os.mkdir(self.path("dir.tnlx"))
        for name in list(cases) + ["fifo.tnlx", "dir.tnlx", "missing.tnlx"]:
            path = self.path(name)
            for argv in (["ls", path], ["add", path, self.path("random.tnlx")], ["info", path]):
                with self.subTest(name=name, command=argv[0]):
                    r = self.run_tarnel(*argv, password=PASSWORD, check=None)
                    if argv[0] == "info" and r.returncode == 0:
                        continue  # what a header still says is not an error
                    self.assertEqual(r.returncode, 1, r.err)
                    self.assertTrue(r.err.startswith("tarnel: "), r.err)
                    self.assertNotIn("Sanitizer", r.err)
                    if os.path.isfile(path):
                        self.assertEqual(os.path.getsize(path), len(cases.get(name, b"")))

    def test_a_damaged_tarnel_larger_than_memory_is_refused(self):
        if sanitized():
            self.skipTest("the sanitizers' allocator aborts instead of failing")
        # With the header unreadable, the key directory is searched for in the whole file: one
        # larger than the machine's memory (sparse here) must be an error, not an abort.
        container = self.new_tarnel()
        with open(container, "rb") as f:
            good = bytearray(f.read())
        good[10] ^= 0xFF
        path = self.path("huge.tnlx")
        with open(path, "wb") as f:
            f.write(good)
            f.truncate(8 << 40)
        for argv in (["ls", path], ["info", path]):
            with self.subTest(command=argv[0]):
                r = self.run_tarnel(*argv, password=PASSWORD, check=None)
                self.assertEqual(r.returncode, 1, r.err)
                self.assertTrue(r.err.startswith("tarnel: "), r.err)
                self.assertEqual(os.path.getsize(path), 8 << 40)


class ExtractionTest(TarnelTestCase):
    def test_without_the_vault_a_tarnel_is_read_from_its_file_whatever_its_size(self):
        # The auto-open scope off and no agent: nothing may be cached, and no owner key is at
        # hand, so the file is opened read-only without its lock.
        size = 64 << 20
        containers = {}
        self.init_vault()
        for name, tree in self.small_and_large_trees(size).items():
            containers[name] = self.path(name + ".tnlx")
            self.run_tarnel("create", containers[name], tree, password=PASSWORD)
        self.run_tarnel("agent", "stop")
        off = dict(self.env, TARNEL_PLATFORM_SECRET_STORE="disabled")
        out = self.path("out")
        self.run_tarnel("extract", containers["large"], out, password=PASSWORD, env=off)
        self.assertEqual(sha256(os.path.join(out, "large", "big.bin")),
                         sha256(os.path.join(self.path("large"), "big.bin")))
        r = self.run_tarnel("ls", containers["large"], password="wrong", env=off, check=1)
        self.assertIn("wrong password", r.err)
        self.assert_reading_costs_no_copy(containers, size, off, password=PASSWORD)

    def test_extraction_stays_below_its_destination(self):
        container = self.new_tarnel()
        outside = self.path("outside")
        os.mkdir(outside)
        host = self.path("src")
        os.mkdir(host)
        with open(os.path.join(host, "f"), "w") as f:
            f.write("payload")
        os.symlink("/etc/passwd", os.path.join(host, "abs-link"))
        os.symlink("../../../../../../../etc/shadow", os.path.join(host, "up-link"))
        self.run_tarnel("add", container, host, password=PASSWORD)

        # A destination with a planted link where the tarnel has a directory.
        dest = self.path("dest")
        os.mkdir(dest)
        os.symlink(outside, os.path.join(dest, "src"))
        r = self.run_tarnel("extract", container, dest, password=PASSWORD, check=1)
        self.assertTrue(r.err.startswith("tarnel: "), r.err)
        self.assertEqual(os.listdir(outside), [])

        # Stored links come out pointing inside the new tree, relative to their directory.
        fresh = self.path("fresh")
        self.run_tarnel("extract", container, fresh, password=PASSWORD)
        for name in ("abs-link", "up-link"):
            link = os.path.join(fresh, "src", name)
            target = os.readlink(link)
            self.assertFalse(target.startswith("/"), target)
            reached = os.path.normpath(os.path.join(os.path.dirname(link), target))
            self.assertTrue(reached.startswith(fresh + os.sep), (name, target))

    def test_one_file_and_overwrite(self):
        container = self.new_tarnel()
        host = self.path("doc.txt")
        with open(host, "w") as f:
            f.write("content")
        self.run_tarnel("add", container, host, password=PASSWORD)
        out = self.path("outdir")
        os.mkdir(out)
        self.run_tarnel("extract", container, out, "/doc.txt", password=PASSWORD)
        with open(os.path.join(out, "doc.txt")) as f:
            self.assertEqual(f.read(), "content")
        r = self.run_tarnel("extract", container, out, "/doc.txt", password=PASSWORD, check=1)
        self.assertTrue(r.err.startswith("tarnel: "))
        with open(os.path.join(out, "doc.txt"), "w") as f:
            f.write("changed")
        self.run_tarnel("extract", container, out, "/doc.txt", "--overwrite", password=PASSWORD)
        with open(os.path.join(out, "doc.txt")) as f:
            self.assertEqual(f.read(), "content")

    def test_host_failures_name_the_path_they_concern(self):
        container = self.new_tarnel()
        host = self.path("src")
        os.mkdir(host)
        with open(os.path.join(host, "big"), "wb") as f:
            f.write(os.urandom(256 << 10))
        self.run_tarnel("add", container, host, password=PASSWORD)
        plain = self.path("plain")
        with open(plain, "w") as f:
            f.write("a file")
        cases = [("a file in place of the destination's parent",
                  [os.path.join(plain, "new")], plain, "Not a directory (os error 20)")]
        # One file onto a host file: what exists is named as the host file it is.
        out = self.path("out")
        os.mkdir(out)
        with open(os.path.join(out, "big"), "w") as f:
            f.write("keep")
        cases.append(("an existing host file", [out, "/src/big"], os.path.join(out, "big"),
                      "is already there on the host"))
        # (A full disk the command refuses before it writes, from its free space.)
        ro = self.path("ro")
        os.mkdir(ro)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", ro],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", ro], capture_output=True)
            cases += [("a read-only file system", [os.path.join(ro, "new")], ro,
                       "Read-only file system (os error 30)"),
                      ("one file onto a read-only file system", [ro, "/src/big"], ro,
                       "Read-only file system (os error 30)")]
        for name, args, path, reason in cases:
            with self.subTest(name):
                r = self.run_tarnel("extract", container, *args, password=PASSWORD, check=1)
                self.assertIn(path, r.err)
                self.assertIn(reason, r.err)
                self.assertNotIn("tarnel entry", r.err)
        with open(os.path.join(out, "big")) as f:
            self.assertEqual(f.read(), "keep")
        if mounted:
            self.assertEqual(os.listdir(ro), [])

    def test_a_directory_with_everything_below_it(self):
        tree = self.make_tree()
        os.symlink("../../a.txt", os.path.join(tree, "sub", "deeper", "to-top"))
        container = self.new_tarnel()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        dest = self.path("part")
        r = self.run_tarnel("extract", container, dest, "/tree/sub", "--permissions",
                            password=PASSWORD)
        # The link to /tree/a.txt lies outside /tree/sub: left out, with a note.
        self.assertIn("/tree/sub/link-up points outside /tree/sub", r.err)
        self.assertIn("/tree/sub/deeper/to-top points outside", r.err)
        expected = [e for e in tree_listing(os.path.join(tree, "sub"))
                    if e[0] not in ("link-up", os.path.join("deeper", "to-top"))]
        self.assertEqual(tree_listing(os.path.join(dest, "sub")), expected)
        self.assertEqual(os.listdir(dest), ["sub"])
        # Once there, it is not replaced; a refused extraction leaves no temporary behind.
        r = self.run_tarnel("extract", container, dest, "/tree/sub", password=PASSWORD, check=1)
        self.assertIn("already exists", r.err)
        r = self.run_tarnel("extract", container, dest, "/tree", "--max-entries", "2",
                            password=PASSWORD, check=1)
        self.assertIn("node count", r.err)
        self.assertEqual(os.listdir(dest), ["sub"])

    def test_the_root_and_absent_paths_get_plain_answers(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        # "/" names the whole tarnel, as no path does.
        whole = self.path("whole")
        self.run_tarnel("extract", container, whole, "/", "--permissions", password=PASSWORD)
        self.assertEqual(tree_listing(os.path.join(whole, "tree")), tree_listing(tree))
        for argv, text in ((("cat", container, "/tree/absent"), "/tree/absent: no such file"),
                           (("extract", container, self.path("none"), "/absent"),
                            "/absent: no such entry")):
            r = self.run_tarnel(*argv, password=PASSWORD, check=1)
            self.assertIn(text, r.err)
        self.assertFalse(os.path.exists(self.path("none")))

    def test_limits_refuse_before_writing(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        for option, value, text in (("--max-entries", "3", "node count"),
                                    ("--max-file-bytes", "999999", "limit is 999999"),
                                    ("--max-total-bytes", "1000", "exceeds limit 1000")):
            with self.subTest(option=option):
                dest = self.path("limited" + option)
                r = self.run_tarnel("extract", container, dest, option, value,
                                    password=PASSWORD, check=1)
                self.assertIn(text, r.err)
                self.assertFalse(os.path.exists(dest))


class RecoveryTest(TarnelTestCase):
    def test_recover_and_salvage_take_the_password_under_every_scope(self):
        container = self.new_tarnel()
        tree = self.make_tree()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        for scope in ("off", "vault", "tarnels"):
            self.run_tarnel("vault", "scope", scope)
            r = self.run_tarnel("recover", container, "--list", password=PASSWORD)
            self.assertIn("\nIntact:\n", r.out)
            self.assertIn("  /tree/sub/deeper/big.bin\n", r.out)
            self.assertNotIn("Attention required", r.out)
            salvaged = self.path("salvaged-%s.tnlx" % scope)
            self.run_tarnel("salvage", container, salvaged, password=PASSWORD)
            out = self.path("out-" + scope)
            self.run_tarnel("extract", salvaged, out, "--permissions", password=PASSWORD)
            self.assertEqual(tree_listing(os.path.join(out, "tree")), tree_listing(tree))
            r = self.run_tarnel("recover", container, password="not the password", check=1)
            self.assertEqual(r.out, "")

    def test_recover_names_what_a_cut_lost_and_exits_1(self):
        container = self.new_tarnel()
        self.run_tarnel("add", container, self.make_tree(), password=PASSWORD)
        with open(container, "rb") as f:
            data = f.read()
        cut = self.path("cut.tnlx")
        # The newest commit's records and contents tree lie at the end.
        with open(cut, "wb") as f:
            f.write(data[:len(data) - 4096])
        r = self.run_tarnel("recover", cut, "--list", password=PASSWORD, check=1)
        self.assertIn("Attention required:", r.out)
        self.assertIn("not everything of its newest commit came back whole", r.err)


class ProgressTest(TarnelTestCase):
    def test_progress_only_on_a_terminal(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        # stderr is a pipe here: nothing but errors may appear on it.
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertEqual(r.err, "")
        r = self.run_tarnel("extract", container, self.path("o1"), password=PASSWORD)
        self.assertEqual(r.err, "")

        def on_terminal_stderr(*argv):
            master, slave = pty.openpty()
            read_fd, write_fd = os.pipe()
            os.write(write_fd, (PASSWORD + "\n").encode())
            os.close(write_fd)
            r = subprocess.run([TARNEL, *argv, "--password-fd", str(read_fd)], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                               pass_fds=(read_fd,), timeout=RUN_TIMEOUT)
            os.close(slave)
            os.close(read_fd)
            shown = b""
            while select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            os.close(master)
            return r.returncode, shown.decode(errors="replace")

        status, shown = on_terminal_stderr("extract", container, self.path("o2"))
        self.assertEqual(status, 0, shown)
        self.assertIn("extracted 4 files", shown)
        status, shown = on_terminal_stderr("add", container, tree)
        self.assertEqual(status, 0, shown)
        self.assertIn("added 4 files", shown)
        status, shown = on_terminal_stderr("add", container, tree, "--quiet")
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown, "")


    def progress_on_terminal(self, verb, *argv):
        """Runs tarnel with stderr on a pseudo-terminal and the password on a descriptor:
        (exit status, the lines drawn for verb, all the terminal showed)."""
        master, slave = pty.openpty()
        read_fd, write_fd = os.pipe()
        os.write(write_fd, (PASSWORD + "\n").encode())
        os.close(write_fd)
        proc = subprocess.Popen([TARNEL, *argv, "--password-fd", str(read_fd)], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=slave, pass_fds=(read_fd,))
        os.close(slave)
        os.close(read_fd)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            elif proc.poll() is not None:
                break
        status = proc.wait(timeout=RUN_TIMEOUT)
        os.close(master)
        text = shown.decode(errors="replace")
        return status, [line for line in text.split("\r\x1b[K")
                        if line.startswith(verb + ": ")], text

    def many_files_tarnel(self, count=40, size=2 << 20):
        tree = self.path("big")
        os.makedirs(tree)
        for i in range(count):
            with open(os.path.join(tree, "part%02d.bin" % i), "wb") as f:
                f.write(os.urandom(size))
        container = self.new_tarnel()
        self.run_tarnel("add", container, tree, password=PASSWORD)
        return container

    def check_progress_lines(self, verb, lines, files, total, container_size=""):
        """Each drawn line shows the files and bytes done of the whole, the rate and, part-way,
        the time left; the counts never go back. Whether the machine is fast enough to draw
        a line part-way is not held against it, but when it drew several, one of them shows
        files done part-way: the count moves while the call runs."""
        done_before = 0
        part_way = False
        pattern = (verb + r": ([0-9]+) of %d files, ([0-9.]+ [KMG]?i?B) of %s(, .*/s)?, "
                   r"[0-9.]+ s(, .* left)?$") % (files, re.escape(total))
        for line in lines:
            match = re.match(pattern, line)
            if match is None:
                self.assertRegex(line, "^" + verb + r": (starting|reading .*, [0-9.]+ [KMG]?i?B "
                                 r"of %s), [0-9.]+ s$" % re.escape(container_size), lines)
                continue
            done = int(match.group(1))
            self.assertGreaterEqual(done, done_before, lines)
            done_before = done
            part_way = part_way or 0 < done < files
            if match.group(2) != total and match.group(3):
                self.assertTrue(match.group(4), lines)
        if len(lines) > 5:
            self.assertTrue(part_way, lines)

    def test_extraction_progress_moves_while_it_runs(self):
        container = self.many_files_tarnel()
        status, lines, shown = self.progress_on_terminal("extracting", "extract", container,
                                                         self.path("out"))
        self.assertEqual(status, 0, shown)
        self.assertTrue(lines, shown)
        self.check_progress_lines("extracting", lines, 40, "80.0 MiB")
        self.assertIn("extracted 40 files, 80.0 MiB", shown)

    def test_salvage_progress_moves_while_it_runs(self):
        container = self.many_files_tarnel()
        status, lines, shown = self.progress_on_terminal("salvaging", "salvage", container,
                                                         self.path("saved.tnlx"))
        self.assertEqual(status, 0, shown)
        self.assertTrue(lines, shown)
        size = "%.1f MiB" % (os.path.getsize(container) / (1 << 20))
        self.check_progress_lines("salvaging", lines, 40, "80.0 MiB", size)
        self.assertIn("salvaged 40 files, 80.0 MiB", shown)


class VaultTest(TarnelTestCase):
    def test_init_status_passwd_backup_restore_replace(self):
        r = self.run_tarnel("vault", "status")
        self.assertIn("vault: none", r.out)
        self.init_vault()
        container = os.path.join(self.env["TARNEL_VAULT_DIR"], "local-vault.tnlx")
        self.assertEqual(stat.S_IMODE(os.stat(container).st_mode), 0o600)
        r = self.run_tarnel("vault", "init", password=VAULT_PASSWORD, check=1)
        self.assertIn("already exists", r.err)
        r = self.run_tarnel("vault", "status", password=VAULT_PASSWORD)
        self.assertIn("structure version: 2", r.out)
        self.assertIn("unlocked in the session agent: yes", r.out)

        archive = self.path("vault.backup")
        r = self.run_tarnel("vault", "backup", archive)
        self.assertIn("sha256 " + sha256(container), r.out)
        r = self.run_tarnel("vault", "backup", archive, check=1)
        self.assertIn("pass --overwrite to replace it", r.err)
        self.run_tarnel("vault", "backup", archive, "--overwrite")

        env = self.env
        self.run_tarnel("vault", "passwd", password=[VAULT_PASSWORD, "new vault password"],
                        env=env)
        r = self.run_tarnel("vault", "status", password="new vault password", env=env)
        self.assertIn("structure version: 2", r.out)
        self.run_tarnel("vault", "status", password=VAULT_PASSWORD, env=env, check=1)

        r = self.run_tarnel("vault", "restore", archive, check=1)
        self.assertIn("pass --overwrite to replace it", r.err)
        self.run_tarnel("vault", "restore", archive, "--overwrite")
        r = self.run_tarnel("vault", "status", password=VAULT_PASSWORD, env=env)
        self.assertIn("structure version: 2", r.out)

        self.run_tarnel("vault", "replace", "--yes", password="fresh", env=env)
        self.run_tarnel("vault", "status", password=VAULT_PASSWORD, env=env, check=1)
        self.run_tarnel("vault", "status", password="fresh", env=env)

    def test_owner_key_comes_from_the_vault_password_variable(self):
        # Scope off: nothing is remembered, only TARNEL_VAULT_PASSWORD opens the vault.
        self.env["TARNEL_PLATFORM_SECRET_STORE"] = "disabled"
        self.init_vault()
        r = self.run_tarnel("agent", "status")
        self.assertIn("agent: not running", r.out)
        env = dict(self.env)
        container = self.path("t.tnlx")
        # Without the variable the vault's password is asked after the tarnel's.
        r = self.run_tarnel("create", container, password=[PASSWORD, "not it"], env=env,
                            check=1)
        self.assertIn("wrong vault password", r.err)
        self.assertFalse(os.path.exists(container))
        env["TARNEL_VAULT_PASSWORD"] = "not the vault password"
        self.run_tarnel("create", container, password=PASSWORD, env=env, check=1)
        self.assertFalse(os.path.exists(container))
        env["TARNEL_VAULT_PASSWORD"] = VAULT_PASSWORD
        self.run_tarnel("create", container, password=PASSWORD, env=env)
        del env["TARNEL_VAULT_PASSWORD"]
        self.run_tarnel("mkdir", container, "/d", password=[PASSWORD, VAULT_PASSWORD], env=env)
        # Nothing was remembered: the next change asks for the vault again.
        self.run_tarnel("mkdir", container, "/e", password=[PASSWORD, "not it"], env=env,
                        check=1)
        # Reading needs no owner key: without the vault the file's bytes are read instead.
        r = self.run_tarnel("ls", container, password=PASSWORD, env=env)
        self.assertEqual(r.out, "/d\n")


class AgentTest(TarnelTestCase):
    def test_unlocked_vault_and_cached_keys_spare_the_passwords(self):
        r = self.run_tarnel("agent", "status")
        self.assertIn("agent: not running", r.out)
        self.init_vault()  # leaves the vault unlocked in the agent
        r = self.run_tarnel("vault", "status")
        self.assertIn("unlocked in the session agent: yes", r.out)
        container = self.path("t.tnlx")
        self.run_tarnel("create", container, password=PASSWORD)
        # Under the default scope the agent's copy of the tarnel's key is not used.
        self.run_tarnel("ls", container, check=1)
        r = self.run_tarnel("vault", "scope", "tarnels")
        self.assertIn("auto-open scope: tarnels", r.out)
        self.run_tarnel("vault", "scope", "everything", check=2)
        # No password given: the agent's copy of the content key opens it.
        self.run_tarnel("mkdir", container, "/cached")
        r = self.run_tarnel("ls", container)
        self.assertEqual(r.out, "/cached\n")
        r = self.run_tarnel("agent", "status")
        self.assertIn("agent: running", r.out)
        self.assertIn("  tarnel key             %s (1" % container, r.out)

        r = self.run_tarnel("agent", "stop")
        self.assertIn("agent stopped", r.out)
        r = self.run_tarnel("ls", container, check=1)
        self.assertIn("--password-fd", r.err)
        # A locked vault is asked for after the tarnel, once, and stays unlocked in the agent.
        self.run_tarnel("mkdir", container, "/x", password=[PASSWORD, VAULT_PASSWORD])
        self.run_tarnel("mkdir", container, "/y")
        r = self.run_tarnel("agent", "stop")
        self.assertIn("agent stopped", r.out)

    def cached_ttls(self):
        """The lifetime the agent's log last gave each entry it cached, by entry name."""
        ttls = {}
        with open(self.env["TARNEL_SESSION_AGENT_LOG"], errors="replace") as f:
            for line in f:
                match = re.search(r"cached tarnel (.*) ttl_seconds=(\d+) path=(.*)$", line)
                if match:
                    ttls[match.group(3) or match.group(1)] = int(match.group(2))
        return ttls

    def test_ttl_sets_how_long_keys_stay_and_status_lists_them(self):
        vault = os.path.join(self.env["TARNEL_VAULT_DIR"], "local-vault.tnlx")
        unlock = "vault-unlock:" + vault
        self.run_tarnel("vault", "init", "--ttl", "2h", password=VAULT_PASSWORD)
        self.assertEqual(self.cached_ttls()[unlock], 7200)
        container = self.path("t.tnlx")
        self.run_tarnel("create", container, "--ttl", "8h", password=PASSWORD)
        self.assertEqual(self.cached_ttls()[container], 8 * 3600)
        self.run_tarnel("ls", container, "--ttl=90s", password=PASSWORD)
        self.assertEqual(self.cached_ttls()[container], 90)
        # The agent already holds the vault: unlock gives it the new lifetime.
        self.run_tarnel("vault", "unlock", "--ttl", "1d")
        self.assertEqual(self.cached_ttls()[unlock], 86400)
        for wrong in ("0", "5x", "h", "-1m", "99999999999999999999d"):
            with self.subTest(ttl=wrong):
                r = self.run_tarnel("vault", "unlock", "--ttl", wrong, check=2)
                self.assertIn("--ttl needs a duration", r.err)

        # Each entry by kind, what it is for and its time left; never a key.
        lines = self.run_tarnel("agent", "status").out.splitlines()
        self.assertEqual(lines[:2], ["agent: running", "cached: 3"])
        entries = sorted(lines[2:5])
        self.assertRegex(entries[0], "^  owner key              default of " + re.escape(vault)
                         + r" \([0-9].* left\)$")
        self.assertRegex(entries[1], "^  tarnel key             " + re.escape(container)
                         + r" \(1 min [0-3][0-9] s left\)$")
        self.assertRegex(entries[2], "^  vault password         " + re.escape(vault)
                         + r" \((24 h 00|23 h 5[0-9]) min left\)$")



class SharingTest(TarnelTestCase):
    """Two users, each with a vault and an agent of their own: alice shares with bob."""

    def setUp(self):
        super().setUp()
        self.users = []

    def tearDown(self):
        for env in self.users:
            self.run_tarnel("agent", "stop", env=env, check=None)
        super().tearDown()

    def user(self, name):
        os.mkdir(self.path(name), 0o700)
        env = dict(self.env)
        env.update({
            "TARNEL_VAULT_DIR": self.path(name, "vault"),
            "TARNEL_SESSION_AGENT_DIR": self.path(name, "agent"),
            "TARNEL_SESSION_AGENT_LOG": self.path(name, "agent.log"),
        })
        self.users.append(env)
        self.run_tarnel("vault", "init", password=VAULT_PASSWORD, env=env)
        self.run_tarnel("key", "generate", name, env=env)
        return env

    def introduce(self, owner, owner_env, to_env):
        key = self.path(owner + ".pub")
        self.run_tarnel("key", "export", owner, "--out", key, env=owner_env)
        self.run_tarnel("contact", "add", owner, key, env=to_env)

    def test_created_for_a_contact_with_content_opens_for_them_read_only(self):
        alice, bob = self.user("alice"), self.user("bob")
        self.introduce("bob", bob, alice)
        tree = self.make_tree()
        share = self.path("share.tnlx")
        # No tarnel password anywhere: the slots are bob's key and alice's own profile.
        r = self.run_tarnel("create", share, "--to", "bob", "--to", "alice", tree, env=alice)
        self.assertIn("added", r.out)
        info = self.run_tarnel("info", share, env=bob).out
        self.assertIn("key slots: 2", info)
        self.assertNotIn("password (", info)
        self.assertEqual(self.run_tarnel("slot", "ls", share, env=bob).out.count("contact"), 2)

        expected = self.run_tarnel("ls", share, env=alice).out
        self.assertIn("/tree/sub/deeper/big.bin\n", expected)
        self.assertEqual(self.run_tarnel("ls", share, env=bob).out, expected)
        r = self.run_tarnel("cat", share, "/tree/sub/deeper/big.bin", env=bob)
        with open(os.path.join(tree, "sub", "deeper", "big.bin"), "rb") as f:
            self.assertEqual(r.stdout, f.read())
        out = self.path("out")
        self.run_tarnel("extract", share, out, "--permissions", env=bob)
        self.assertEqual(tree_listing(os.path.join(out, "tree")), tree_listing(tree))

        # Changes are refused before anything is asked (no --password-fd, no terminal).
        before = sha256(share)
        for argv in (["add", share, tree], ["mkdir", share, "/x"], ["rm", share, "/tree/a.txt"],
                     ["var", "set", share, "x", "1"], ["slot", "add-contact", share, "alice"]):
            with self.subTest(argv=argv[:2]):
                r = self.run_tarnel(*argv, env=bob, check=1)
                self.assertIn("read-only", r.err)
                self.assertNotIn("password", r.err)
                self.assertEqual(sha256(share), before)

        # A rotated key still reads what was shared with the generation before it.
        self.run_tarnel("profile", "rotate", "bob", env=bob)
        self.assertEqual(self.run_tarnel("ls", share, env=bob).out, expected)

    def test_a_contact_slot_added_later_opens_without_the_password(self):
        alice, bob = self.user("alice"), self.user("bob")
        self.introduce("bob", bob, alice)
        container = self.path("t.tnlx")
        self.run_tarnel("create", container, password=PASSWORD, env=alice)
        self.run_tarnel("mkdir", container, "/for-bob", password=PASSWORD, env=alice)
        # With --password-fd the tarnel's password comes first, then the vault's.
        self.run_tarnel("slot", "add-contact", container, "bob", password=[PASSWORD, VAULT_PASSWORD],
                        env=alice)
        self.assertEqual(self.run_tarnel("ls", container, env=bob).out, "/for-bob\n")
        # Its owner still writes with the password.
        self.run_tarnel("mkdir", container, "/more", password=PASSWORD, env=alice)

    def test_every_profile_and_generation_is_tried(self):
        alice, bob, carol = self.user("alice"), self.user("bob"), self.user("carol")
        self.run_tarnel("key", "generate", "work", env=bob)
        key = self.path("work.pub")
        self.run_tarnel("key", "export", "work", "--out", key, env=bob)
        self.run_tarnel("contact", "add", "bob-work", key, env=alice)
        with open(self.path("note.txt"), "w") as f:
            f.write("for work\n")
        share = self.path("work.tnlx")
        self.run_tarnel("create", share, "--to", "bob-work", self.path("note.txt"), env=alice)
        # The key it was made for is now two generations old, in bob's second profile.
        for name in ("work", "bob", "work"):
            self.run_tarnel("profile", "rotate", name, env=bob)
        self.assertEqual(self.run_tarnel("cat", share, "/note.txt", env=bob).out, "for work\n")
        out = self.path("out")
        self.run_tarnel("extract", share, out, env=bob)
        with open(os.path.join(out, "note.txt")) as f:
            self.assertEqual(f.read(), "for work\n")
        # Nobody else's keys open it, and nothing is asked of them.
        r = self.run_tarnel("ls", share, env=carol, check=1)
        self.assertIn("no profile key of the vault opens", r.err)

    def test_a_shared_tarnel_is_read_from_its_file_whatever_its_size(self):
        alice, bob = self.user("alice"), self.user("bob")
        self.introduce("bob", bob, alice)
        size = 64 << 20
        shares = {}
        for name, tree in self.small_and_large_trees(size).items():
            shares[name] = self.path(name + ".tnlx")
            self.run_tarnel("create", shares[name], "--to", "bob", tree, env=alice)
        self.assertGreater(os.path.getsize(shares["large"]), size)
        out = self.path("out")
        self.run_tarnel("extract", shares["large"], out, env=bob)
        self.assertEqual(sha256(os.path.join(out, "large", "big.bin")),
                         sha256(os.path.join(self.path("large"), "big.bin")))
        self.assert_reading_costs_no_copy(shares, size, bob)

    def test_unknown_recipient_creates_nothing(self):
        alice = self.user("alice")
        share = self.path("share.tnlx")
        r = self.run_tarnel("create", share, "--to", "nobody", env=alice, check=1)
        self.assertIn("nobody", r.err)
        self.assertFalse(os.path.exists(share))
        r = self.run_tarnel("create", share, "--to", "alice", self.path("missing"), env=alice,
                            check=1)
        self.assertFalse(os.path.exists(share))
        # Killed while it adds its content: nothing is at the path.
        self.kill_create_waiting_for_content(share, "--to", "alice", env=alice, password=None)
        self.assertFalse(os.path.exists(share))
        # Content that fails (a file no entry holds): nothing is left, not even beside the path.
        tree = self.path("with-huge")
        os.mkdir(tree)
        with open(os.path.join(tree, "huge.bin"), "wb") as f:
            f.truncate(4_000_000_000)
        r = self.run_tarnel("create", share, "--to", "alice", tree, env=alice, check=1)
        self.assertIn("was not created", r.err)
        self.assertFalse(os.path.exists(share))
        self.assertEqual([n for n in os.listdir(self.dir) if ".create-" in n], [])
        r = self.run_tarnel("create", share, tree, password=[PASSWORD, PASSWORD], env=alice,
                            check=1)
        self.assertFalse(os.path.exists(share))


class InputTest(TarnelTestCase):
    def test_standard_input_as_a_file(self):
        container = self.new_tarnel()
        r = self.run_tarnel("add", container, "-", "--as", "/notes/hi.txt", password=PASSWORD,
                            input=b"hi\n")
        r = self.run_tarnel("cat", container, "/notes/hi.txt", password=PASSWORD)
        self.assertEqual(r.out, "hi\n")
        long = self.run_tarnel("ls", container, "-l", password=PASSWORD).out
        self.assertIn("-rw------- 0600            3 /notes/hi.txt", long)
        # A redirected file, large enough to be written in frames, and a replacement.
        data = os.urandom(3_000_000)
        with open(self.path("data.bin"), "wb") as f:
            f.write(data)
        with open(self.path("data.bin"), "rb") as f:
            self.run_tarnel("add", container, "-", "--as", "notes/hi.txt", password=PASSWORD,
                            stdin=f)
        r = self.run_tarnel("cat", container, "/notes/hi.txt", password=PASSWORD)
        self.assertEqual(r.stdout, data)
        r = self.run_tarnel("add", container, "-", password=PASSWORD, input=b"x", check=2)
        self.assertIn("--as", r.err)

    def test_special_files_on_the_command_line_are_refused(self):
        container = self.new_tarnel()
        before = sha256(container)
        os.mkfifo(self.path("fifo"))
        import socket
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(self.path("sock"))
        self.addCleanup(sock.close)
        os.symlink("/proc/self/fd/0", self.path("to-stdin"))
        cases = [(self.path("fifo"), "FIFO"), (self.path("sock"), "socket"),
                 ("/dev/null", "device"), ("/dev/stdin", "/proc"),
                 (self.path("to-stdin"), "/proc")]
        for host, text in cases:
            with self.subTest(host=host):
                r = self.run_tarnel("add", container, host, password=PASSWORD, check=1)
                self.assertIn(text, r.err)
                self.assertTrue(r.err.startswith("tarnel: "), r.err)
                self.assertEqual(sha256(container), before)
        # A file no entry could hold is refused by its size (sparse here: nothing to read).
        huge = self.path("huge.bin")
        with open(huge, "wb") as f:
            f.truncate(4_000_000_000)
        r = self.run_tarnel("add", container, huge, password=PASSWORD, check=1)
        self.assertIn("holds 4000000000 bytes; one entry holds at most 3030384640", r.err)
        self.assertEqual(sha256(container), before)
        os.unlink(huge)
        # Inside a tree such entries are skipped, each with a note.
        tree = self.path("tree")
        os.mkdir(tree)
        os.mkfifo(os.path.join(tree, "fifo"))
        with open(os.path.join(tree, "f"), "w") as f:
            f.write("f")
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn("fifo is not a file, directory or symlink; skipped", r.err)


class UnchangedTest(TarnelTestCase):
    def test_adding_again_changes_only_what_changed(self):
        tree = self.make_tree()
        container = self.new_tarnel()
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn("10 added, 0 replaced, 0 unchanged", r.out)
        before = sha256(container)
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn("0 added, 0 replaced, 10 unchanged", r.out)
        self.assertEqual(sha256(container), before)

        # Same size, other content; other mode only; a new file.
        big = os.path.join(tree, "sub", "deeper", "big.bin")
        with open(big, "r+b") as f:
            f.seek(999_999)
            f.write(b"Z")
        os.chmod(os.path.join(tree, "a.txt"), 0o600)
        with open(os.path.join(tree, "new.txt"), "w") as f:
            f.write("new")
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn("1 added, 2 replaced, 8 unchanged", r.out)
        out = self.path("out")
        self.run_tarnel("extract", container, out, "--permissions", password=PASSWORD)
        self.assertEqual(tree_listing(os.path.join(out, "tree")), tree_listing(tree))

    def test_a_kind_that_differs_in_an_existing_directory_fails_the_add(self):
        # The tarnel already holds the directory, so what is below it is known from one listing.
        cases = {
            "a directory where a file is": ("file", "dir", "is no directory in the tarnel"),
            "a file where a directory is": ("dir", "file", "is a directory in the tarnel"),
            "a link where a directory is": ("dir", "link", "is a directory in the tarnel"),
        }

        def make(path, kind):
            if kind == "dir":
                os.mkdir(path)
                with open(os.path.join(path, "inner.txt"), "w") as f:
                    f.write("inner")
            elif kind == "file":
                with open(path, "w") as f:
                    f.write("file")
            else:
                os.symlink("elsewhere", path)

        container = self.new_tarnel()
        for name, (before, after, says) in cases.items():
            with self.subTest(name):
                tree = self.path(name.replace(" ", "-"))
                os.mkdir(tree)
                with open(os.path.join(tree, "kept.txt"), "w") as f:
                    f.write("kept")
                make(os.path.join(tree, "x"), before)
                self.run_tarnel("add", container, tree, password=PASSWORD)
                listing = self.run_tarnel("ls", container, password=PASSWORD).out
                shutil.rmtree(os.path.join(tree, "x"), ignore_errors=True)
                if os.path.lexists(os.path.join(tree, "x")):
                    os.unlink(os.path.join(tree, "x"))
                make(os.path.join(tree, "x"), after)
                r = self.run_tarnel("add", container, tree, password=PASSWORD, check=1)
                self.assertIn(f"/{os.path.basename(tree)}/x {says}; nothing was added", r.err)
                self.assertEqual(self.run_tarnel("ls", container, password=PASSWORD).out,
                                 listing)

    def test_names_that_normalise_alike_meet_at_one_entry(self):
        # NFD and NFC spellings of "é", and the Kelvin sign beside "K": each pair is one tarnel
        # path, in a directory this add makes and in one the tarnel holds already.
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "made"))
        names = {"e\u0301.txt": "decomposed", "\u00e9.txt": "composed!",
                 "K": "plain", "\u212a": "kelvin sign"}
        for name, content in names.items():
            with open(os.path.join(tree, "made", name), "w") as f:
                f.write(content)
        container = self.new_tarnel()
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        # Sorted by bytes, "e\u0301" comes before "\u00e9" and "K" before the Kelvin sign.
        self.assertIn("4 added, 2 replaced, 0 unchanged", r.out)
        cat = self.run_tarnel("cat", container, "/tree/made/\u00e9.txt", "/tree/made/K",
                              password=PASSWORD)
        self.assertEqual(cat.out, "composed!kelvin sign")
        listed = self.run_tarnel("ls", container, password=PASSWORD).out.splitlines()
        self.assertEqual(listed, ["/tree", "/tree/made", "/tree/made/K",
                                  "/tree/made/\u00e9.txt"])
        # Into the directory that now exists: each name replaces what its twin left.
        r = self.run_tarnel("add", container, tree, password=PASSWORD)
        self.assertIn("0 added, 4 replaced, 2 unchanged", r.out)
        self.assertEqual(self.run_tarnel("cat", container, "/tree/made/K",
                                         password=PASSWORD).out, "kelvin sign")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TARNEL = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
