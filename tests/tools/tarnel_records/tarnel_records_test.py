#!/usr/bin/env python3
"""End-to-end tests of the tarnel command's keys, contacts, profiles, slots, variables, forms
and recovery.

Usage: tarnel_records_test.py TARNEL_BINARY MAKE_VAULT_BINARY [TestClass ...]

Every test runs the program with a private vault (made by MAKE_VAULT through the C
interface), agent directory and agent log, without the desktop's session bus, and stops the
agent it may have started.
"""

import hashlib
import os
import pty
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TARNEL = None
MAKE_VAULT = None
PASSWORD = "correct horse battery staple"
VAULT_PASSWORD = "vault password for the tests"
# A limit that only turns a hang into a failure, stretched on a small or busy machine.
RUN_TIMEOUT = 120 * int(os.environ.get("TARNEL_TIME_SCALE", "1"))
FORMATS = ("pem", "jwk", "jwks", "hex")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Run:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.out = completed.stdout.decode(errors="replace") if completed.stdout else ""
        self.err = completed.stderr.decode(errors="replace") if completed.stderr else ""


class CommandTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-records-test-")
        os.chmod(self.dir, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("TARNEL_") and k != "DBUS_SESSION_BUS_ADDRESS"}
        self.env.update({
            "TARNEL_VAULT_DIR": self.path("vault"),
            "TARNEL_SESSION_AGENT_DIR": self.path("agent"),
            "TARNEL_SESSION_AGENT_LOG": self.path("agent.log"),
            "TARNEL_VAULT_PASSWORD": VAULT_PASSWORD,
            "TARNEL_LOCK_TIMEOUT_MS": "2000",
            # Nothing is remembered in the agent, so that every open asks for its password.
            "TARNEL_PLATFORM_SECRET_STORE": "disabled",
        })
        subprocess.run([MAKE_VAULT, self.path("vault")], input=(VAULT_PASSWORD + "\n").encode(),
                       env=self.env, check=True, timeout=RUN_TIMEOUT)

    def tearDown(self):
        self.tarnel("agent", "stop", check=None)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def tarnel(self, *args, lines=None, value=None, new_password=None, check=0,
               stdout=subprocess.PIPE, env=None, stdin=subprocess.DEVNULL, preexec_fn=None):
        """Runs tarnel. lines go in one per line on --password-fd, value on --value-fd and
        new_password on --new-password-fd."""
        argv, fds = self.argv_with_inputs(args, lines, value, new_password)
        try:
            completed = subprocess.run(argv, env=env or self.env, stdin=stdin, stdout=stdout,
                                       stderr=subprocess.PIPE, pass_fds=fds, timeout=RUN_TIMEOUT,
                                       preexec_fn=preexec_fn)
        finally:
            for fd in fds:
                os.close(fd)
        result = Run(completed)
        if check is not None:
            self.assertEqual(result.returncode, check,
                             f"tarnel {' '.join(args)}: {result.err}{result.out}")
        return result

    @staticmethod
    def argv_with_inputs(args, lines=None, value=None, new_password=None):
        argv = [TARNEL, *args]
        fds = []
        for option, text in (("--password-fd", lines), ("--value-fd", value),
                             ("--new-password-fd", new_password)):
            if text is None:
                continue
            text = [text] if isinstance(text, str) else text
            r, w = os.pipe()
            os.write(w, "".join(line + "\n" for line in text).encode())
            os.close(w)
            os.set_inheritable(r, True)
            fds.append(r)
            argv += [option, str(r)]
        return argv, fds

    def refused(self, args, expected, code=1, **kwargs):
        result = self.tarnel(*args, check=code, **kwargs)
        self.assertIn(expected, result.err, f"tarnel {' '.join(args)}")
        return result

    def fingerprint(self, *args):
        out = self.tarnel("key", "fingerprint", *args).out
        return [line for line in out.splitlines() if line.startswith("fingerprint:")][0]

    def new_tarnel(self, name="t.tnlx"):
        path = self.path(name)
        self.tarnel("create", path, lines=PASSWORD)
        return path


COMMANDS = [
    "key generate", "key export", "key import", "key fingerprint",
    "contact add", "contact ls", "contact rm", "contact show",
    "profile ls", "profile show", "profile email", "profile rotate",
    "slot ls", "slot add-password", "slot add-contact", "slot rm", "slot rename", "passwd",
    "var set", "var get", "var ls", "var rm", "var mv",
    "form define", "form ls", "form revisions", "form new", "form set", "form get",
    "form ls-records", "form rm", "recover", "salvage",
]


class UsageTest(CommandTestCase):
    def test_every_command_has_help_and_a_usage_line(self):
        for name in COMMANDS:
            with self.subTest(command=name):
                words = name.split()
                helped = self.tarnel(*words, "--help")
                self.assertTrue(helped.out.startswith(f"usage: tarnel {name}"), helped.out)
                wrong = self.tarnel(*words, *["x"] * 6, check=2)
                self.assertIn(f"usage: tarnel {name}", wrong.err)
                unknown = self.tarnel(*words, "--no-such-option", check=2)
                self.assertIn("unknown option --no-such-option", unknown.err)


class KeysTest(CommandTestCase):
    def test_exported_key_imported_again_keeps_its_fingerprint(self):
        self.tarnel("key", "generate", "alice")
        expected = self.fingerprint("alice")
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                public = self.path(f"alice.{fmt}.pub")
                self.tarnel("key", "export", "alice", "--format", fmt, "--out", public)
                self.assertEqual(self.fingerprint("--file", public), expected)
                self.tarnel("key", "import", f"c-{fmt}", public)
                self.assertEqual(self.fingerprint("--contact", f"c-{fmt}"), expected)

                private = self.path(f"alice.{fmt}.key")
                self.tarnel("key", "export", "alice", "--private", "--format", fmt, "--out",
                            private)
                self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o600)
                self.tarnel("key", "import", f"p-{fmt}", private, "--private")
                self.assertEqual(self.fingerprint(f"p-{fmt}"), expected)

    def test_private_text_goes_only_to_a_new_file_or_a_pipe(self):
        self.tarnel("key", "generate", "alice")
        piped = self.tarnel("key", "export", "alice", "--private")
        self.assertTrue(piped.out.startswith("-----BEGIN TARNEL PRIVATE KEY-----"), piped.out)

        regular = self.path("stdout.txt")
        with open(regular, "wb") as f:
            result = self.tarnel("key", "export", "alice", "--private", stdout=f, check=1)
        self.assertIn("only to a new file", result.err)
        self.assertEqual(os.path.getsize(regular), 0)

        leader, follower = pty.openpty()
        try:
            result = self.tarnel("key", "export", "alice", "--private", stdout=follower, check=1)
            self.assertIn("only to a new file", result.err)
        finally:
            os.close(follower)
            os.close(leader)

        existing = self.path("existing.key")
        with open(existing, "w") as f:
            f.write("keep me\n")
        self.tarnel("key", "export", "alice", "--private", "--out", existing, check=1)
        with open(existing) as f:
            self.assertEqual(f.read(), "keep me\n")

    def test_refusals(self):
        self.tarnel("key", "generate", "alice")
        private = self.path("alice.key")
        self.tarnel("key", "export", "alice", "--private", "--format", "jwk", "--out", private)
        garbage = self.path("garbage.txt")
        with open(garbage, "w") as f:
            f.write("not a key\n")
        # A JWK whose kid is not the fingerprint of the key it carries.
        forged = self.path("forged.jwk")
        text = self.tarnel("key", "export", "alice", "--format", "jwk").out
        with open(forged, "w") as f:
            f.write(re.sub(r'"kid": *"[0-9a-f]+"', '"kid":"' + "0" * 32 + '"', text))
        empty_vault_env = dict(self.env, TARNEL_VAULT_DIR=self.path("no-vault"))
        cases = [
            (("key", "generate", "alice"), "already has a key", 1, {}),
            (("key", "import", "eve", private), "private", 1, {}),
            (("key", "import", "eve", garbage), "invalid key material", 1, {}),
            (("key", "import", "eve", forged), "kid does not match", 1, {}),
            (("key", "export", "alice", "--format", "nope"), "unsupported key format: nope", 1, {}),
            (("key", "fingerprint", "nobody"), "no profile nobody", 1, {}),
            (("key", "generate", "bob"), "no vault at", 1, {"env": empty_vault_env}),
            (("key", "generate", "no/slash"), "invalid", 1, {}),
            (("key", "generate"), "missing arguments", 2, {}),
        ]
        for args, expected, code, kwargs in cases:
            with self.subTest(args=args):
                self.refused(args, expected, code, **kwargs)
        self.assertEqual(self.tarnel("contact", "ls").out, "")
        self.assertFalse(os.path.exists(self.path("no-vault")))


def file_size_limit(limit):
    """A preexec_fn: writes past limit bytes fail with EFBIG, as on a full disk."""
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_file_size


class KeysCutShortTest(CommandTestCase):
    def test_a_key_generation_cut_short_leaves_no_profile_and_runs_again(self):
        container = self.path("vault", "local-vault.tnlx")
        # The agent, started now, is not bound by the limit the commands below run under.
        self.tarnel("profile", "ls")
        failures = 0
        for step in range(64):
            name = f"carol{step}"
            limit = os.path.getsize(container) + step * 1024
            cut = self.tarnel("key", "generate", name, check=None,
                              preexec_fn=file_size_limit(limit))
            if cut.returncode == 0:
                break
            failures += 1
            self.assertEqual(cut.returncode, 1, cut.err)
            self.assertIn("File too large", cut.err)
            self.assertNotIn(name, self.tarnel("profile", "ls").out.split(), f"limit {limit}")
            again = self.tarnel("key", "generate", name)
            self.assertIn(f"generated key of profile {name}", again.out)
            rows = [r for r in self.tarnel("profile", "show", name).out.splitlines()
                    if r[:1].isdigit()]
            self.assertEqual(len(rows), 1, rows)
            self.assertTrue(rows[0].startswith("1 ") and "active" in rows[0], rows)
        self.assertGreater(failures, 0)


class ContactsTest(CommandTestCase):
    def test_add_list_show_remove(self):
        self.tarnel("key", "generate", "alice")
        public = self.path("alice.pub")
        self.tarnel("key", "export", "alice", "--out", public)
        code = self.tarnel("key", "fingerprint", "alice").out.split("code:")[1].split()[0]
        with open(public, "rb") as f:
            added = self.tarnel("contact", "add", "bob", "-", stdin=f)
        self.assertIn(code, added.out)
        self.assertRegex(self.tarnel("contact", "ls").out, rf"^bob +{code}\n$")
        shown = self.tarnel("contact", "show", "bob").out
        self.assertIn(self.fingerprint("alice"), shown)
        self.assertIn("-----BEGIN TARNEL PUBLIC KEY-----", shown)
        self.assertIn('"kty"', self.tarnel("contact", "show", "bob", "--format", "jwk").out)

        self.refused(("contact", "add", "bob", public), "contact bob exists")
        self.tarnel("contact", "rm", "bob")
        self.assertEqual(self.tarnel("contact", "ls").out, "")
        self.refused(("contact", "rm", "bob"), "no contact bob")
        self.refused(("contact", "show", "bob"), "no contact bob")

    def test_private_text_is_no_contact(self):
        self.tarnel("key", "generate", "alice")
        private = self.path("alice.key")
        self.tarnel("key", "export", "alice", "--private", "--out", private)
        self.refused(("contact", "add", "eve", private), "private")
        self.assertEqual(self.tarnel("contact", "ls").out, "")


class ProfilesTest(CommandTestCase):
    def code(self, name):
        out = self.tarnel("key", "fingerprint", name).out
        return [line.split()[1] for line in out.splitlines() if line.startswith("code:")][0]

    def test_email_and_rotation(self):
        self.tarnel("key", "generate", "alice")
        before = self.fingerprint("alice")
        first_code = self.code("alice")
        self.tarnel("profile", "email", "alice", "alice@example.org")
        self.assertEqual(self.tarnel("profile", "email", "alice").out, "alice@example.org\n")
        self.assertRegex(self.tarnel("profile", "ls").out, r"^alice +\S+  alice@example.org\n$")

        rotated = self.tarnel("profile", "rotate", "alice").out
        self.assertNotEqual(self.fingerprint("alice"), before)
        shown = self.tarnel("profile", "show", "alice").out
        self.assertIn("e-mail:  alice@example.org", shown)
        rows = [line.split() for line in shown.splitlines() if line[:1].isdigit()]
        self.assertEqual([(r[0], r[1]) for r in rows], [("1", "retired"), ("2", "active")])
        self.assertTrue(shown.rstrip().endswith("(current)"), shown)
        self.assertIn("2    active", rotated)
        # Each generation shows its key's code: the one key fingerprint and profile ls print.
        current_code = self.code("alice")
        self.assertEqual([r[2] for r in rows], [first_code, current_code])
        self.assertEqual(self.tarnel("profile", "ls").out.split()[1], current_code)

    def test_refusals(self):
        self.tarnel("key", "generate", "alice")
        cases = [
            (("profile", "email", "alice", "not an address"), "is not an e-mail address", 2),
            (("profile", "email", "alice"), "has no e-mail address", 1),
            (("profile", "rotate", "nobody"), "no profile nobody", 1),
            (("profile", "show", "nobody"), "no profile nobody", 1),
        ]
        for args, expected, code in cases:
            with self.subTest(args=args):
                self.refused(args, expected, code)


class SlotsTest(CommandTestCase):
    def slots(self, path):
        rows = self.tarnel("slot", "ls", path).out.splitlines()[1:]
        return [(r.split()[0], r.split()[1], " ".join(r.split()[3:])) for r in rows]

    def opens(self, path, password):
        # Without the vault at hand: a contact slot for one of its profiles opens no door.
        env = {k: v for k, v in self.env.items() if k != "TARNEL_VAULT_PASSWORD"}
        return self.tarnel("var", "ls", path, lines=password, env=env,
                           check=None).returncode == 0

    def test_slots_and_their_labels(self):
        path = self.new_tarnel()
        self.assertEqual(self.slots(path), [("1", "password", "")])
        # The tarnel's password first, then the vault's, as every command reads them.
        added = self.tarnel("slot", "add-password", path, "--label", "spare",
                            lines=[PASSWORD, VAULT_PASSWORD], new_password="second password")
        self.assertEqual(added.out, "added password slot 2\n")
        self.assertTrue(self.opens(path, "second password"))

        self.tarnel("key", "generate", "alice")
        public = self.path("alice.pub")
        self.tarnel("key", "export", "alice", "--out", public)
        self.tarnel("contact", "add", "bob", public)
        self.tarnel("slot", "add-contact", path, "bob", lines=[PASSWORD, VAULT_PASSWORD])
        self.tarnel("slot", "rename", path, "3", "bob's laptop", lines=VAULT_PASSWORD)
        self.assertEqual(self.slots(path), [("1", "password", ""), ("2", "password", "spare"),
                                            ("3", "contact", "bob's laptop")])

        self.tarnel("slot", "rm", path, "2", lines=PASSWORD)
        self.assertFalse(self.opens(path, "second password"))
        self.assertTrue(self.opens(path, PASSWORD))
        self.assertEqual([s[0] for s in self.slots(path)], ["1", "3"])

    def test_a_label_the_vault_kept_is_reported_and_never_shown_for_a_later_slot(self):
        path = self.new_tarnel()
        self.tarnel("slot", "add-password", path, "--label", "spare",
                    lines=[PASSWORD, VAULT_PASSWORD], new_password="second password")
        # The vault may not grow: its commit that forgets the label fails, after the slot is
        # gone from the tarnel.
        limit = os.path.getsize(self.path("vault", "local-vault.tnlx"))
        cut = self.tarnel("slot", "rm", path, "2", lines=PASSWORD, check=1,
                          preexec_fn=file_size_limit(limit))
        self.assertIn(f"removed key slot 2 of {path}, but the vault still holds its label: ",
                      cut.err)
        self.assertIn("File too large", cut.err)
        self.assertEqual(self.slots(path), [("1", "password", "")])
        # The next slot gets id 2 again; the old label is not its.
        self.tarnel("slot", "add-password", path, lines=PASSWORD, new_password="third password")
        self.assertEqual(self.slots(path), [("1", "password", ""), ("2", "password", "")])
        self.tarnel("slot", "rename", path, "2", "third", lines=VAULT_PASSWORD)
        self.assertEqual(self.slots(path), [("1", "password", ""), ("2", "password", "third")])

    def test_refusals_change_nothing(self):
        path = self.new_tarnel()
        before = digest(path)
        cases = [
            (("slot", "rm", path, "1"), "last", 1, PASSWORD, None),
            (("slot", "rm", path, "9"), "no key slot 9", 1, PASSWORD, None),
            (("slot", "rm", path, "x"), "decimal number", 2, PASSWORD, None),
            (("slot", "rename", path, "9", "x"), "no key slot 9", 1, VAULT_PASSWORD, None),
            (("slot", "add-password", path), "wrong password for", 1, "wrong", "new"),
            (("slot", "add-password", path), "empty", 1, PASSWORD, ""),
            (("slot", "add-password", path), "give the new password with --new-password-fd", 2,
             [PASSWORD, "new"], None),
            (("slot", "add-password", path, "--label", "x"), "wrong vault password", 1,
             [PASSWORD, "wrong vault password"], "new"),
            (("slot", "add-contact", path, "nobody"), "no contact nobody", 1,
             [PASSWORD, VAULT_PASSWORD], None),
            (("passwd", path), "wrong password for", 1, "wrong", "new"),
            (("passwd", path), "give the new password with --new-password-fd", 2,
             [PASSWORD, "new"], None),
        ]
        for args, expected, code, lines, new_password in cases:
            with self.subTest(args=args):
                self.refused(args, expected, code, lines=lines, new_password=new_password)
                self.assertEqual(digest(path), before)

    def test_passwd_replaces_the_password_slot(self):
        path = self.new_tarnel()
        self.tarnel("passwd", path, lines=PASSWORD, new_password="new password")
        self.assertFalse(self.opens(path, PASSWORD))
        self.assertTrue(self.opens(path, "new password"))
        self.assertEqual(self.slots(path), [("2", "password", "")])

        self.tarnel("slot", "add-password", path, lines="new password", new_password="other")
        self.refused(("passwd", path), "has 2 password slots", lines="new password",
                     new_password="x")
        self.tarnel("passwd", path, "--slot", "3", lines="other", new_password="third")
        self.assertTrue(self.opens(path, "new password"))
        self.assertTrue(self.opens(path, "third"))
        self.assertFalse(self.opens(path, "other"))

    def test_passwd_killed_at_any_moment_leaves_one_password(self):
        path = self.new_tarnel()
        # Content that takes a while to rewrite: the kills land inside the rewrite too.
        bulk = self.path("bulk")
        os.mkdir(bulk)
        for i in range(3000):
            with open(os.path.join(bulk, f"{i}.txt"), "w") as f:
                f.write(f"line {i}\n" * 40)
        self.tarnel("add", path, bulk, lines=PASSWORD)
        started = time.monotonic()
        self.tarnel("passwd", path, lines=PASSWORD, new_password="p1")
        whole_run = time.monotonic() - started
        current = 1
        kills = 10
        for i in range(kills):
            delay = whole_run * (i + 0.5) / kills
            with self.subTest(delay=delay):
                old, new = f"p{current}", f"p{current + 1}"
                argv, fds = self.argv_with_inputs(("passwd", path), lines=old, new_password=new)
                proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        pass_fds=fds)
                for fd in fds:
                    os.close(fd)
                time.sleep(delay)
                proc.kill()
                proc.wait(timeout=RUN_TIMEOUT)
                opens_old, opens_new = self.opens(path, old), self.opens(path, new)
                self.assertNotEqual(opens_old, opens_new, "exactly one password opens")
                if opens_new:
                    current += 1
        # A rewrite that was killed leaves its copy beside the file until the next one ends.
        self.tarnel("passwd", path, lines=f"p{current}", new_password="last")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".t.tnlx.compact-")],
                         [])

    def test_passwd_cut_short_leaves_only_the_old_password(self):
        path = self.new_tarnel()
        self.tarnel("var", "set", path, "kept", "value", lines=PASSWORD)
        self.tarnel("slot", "rename", path, "1", "main", lines=VAULT_PASSWORD)
        blocker = self.path(".t.tnlx.compact-blocked")

        def block_rewrite():
            # The rewritten file cannot be made beside the old one (its name is taken by a
            # directory): the change stops where a crash could stop it, before it takes effect.
            os.mkdir(blocker)
            open(os.path.join(blocker, "x"), "w").close()
            os.rename(blocker, self.path(f".t.tnlx.compact-{os.getpid()}"))

        before = digest(path)
        cut = self.tarnel("passwd", path, lines=PASSWORD, new_password="new password", check=1,
                          preexec_fn=block_rewrite)
        self.assertIn(f"the password of {path} is unchanged", cut.err)
        self.assertEqual(digest(path), before)
        self.assertTrue(self.opens(path, PASSWORD))
        self.assertFalse(self.opens(path, "new password"))
        self.assertEqual(self.slots(path), [("1", "password", "main")])

        # Run again, it completes: only the new password opens, the content is all there.
        for name in os.listdir(self.dir):
            if name.startswith(".t.tnlx.compact-"):
                shutil.rmtree(self.path(name))
        done = self.tarnel("passwd", path, lines=PASSWORD, new_password="new password")
        self.assertIn("slot 2 replaces slot 1", done.out)
        self.assertFalse(self.opens(path, PASSWORD))
        self.assertTrue(self.opens(path, "new password"))
        self.assertEqual(self.slots(path), [("2", "password", "")])
        self.assertEqual(self.tarnel("var", "get", path, "kept", lines="new password").out,
                         "value\n")


class VariablesTest(CommandTestCase):
    SECRET = "s3cret-token-value"

    def test_plain_and_secret_values(self):
        path = self.new_tarnel()
        self.tarnel("var", "set", path, "greeting", "hello world", lines=PASSWORD)
        self.tarnel("var", "set", path, "api/token", "--secret", lines=PASSWORD,
                    value=self.SECRET)
        self.assertEqual(self.tarnel("var", "get", path, "greeting", lines=PASSWORD).out,
                         "hello world\n")
        self.assertEqual(self.tarnel("var", "ls", path, lines=PASSWORD).out,
                         "secret  /api/token\nnormal  /greeting\n")
        for extra in ((), ("--reveal",)):
            with self.subTest(extra=extra):
                result = self.refused(("var", "get", path, "/api/token", *extra), "is secret",
                                      lines=PASSWORD)
                self.assertNotIn(self.SECRET, result.out + result.err)
        with open(path, "rb") as f:
            self.assertNotIn(self.SECRET.encode(), f.read())

        before = digest(path)
        self.refused(("var", "set", path, "api/token", self.SECRET, "--secret"),
                     "never taken from the command line", 2, lines=PASSWORD)
        self.refused(("var", "set", path, "api/token", "plain"), "variable is secret",
                     lines=PASSWORD)
        self.refused(("var", "set", path, "other", "--secret"),
                     "give the secret value with --value-fd", 2, lines=[PASSWORD, self.SECRET])
        self.refused(("var", "set", path, "bad name!", "x"), "invalid", lines=PASSWORD)
        self.assertEqual(digest(path), before)

    def test_secret_value_never_in_the_arguments(self):
        path = self.new_tarnel()
        pw_r, pw_w = os.pipe()
        value_r, value_w = os.pipe()
        os.write(pw_w, (PASSWORD + "\n").encode())
        os.close(pw_w)
        argv = [TARNEL, "var", "set", path, "token", "--secret", "--password-fd", str(pw_r),
                "--value-fd", str(value_r)]
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=(pw_r, value_r))
        os.close(pw_r)
        os.close(value_r)
        try:
            # While the value is being read, the process's arguments and environment hold
            # nothing of it; the value only ever travels through the descriptor.
            time.sleep(0.5)
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                cmdline = f.read()
            os.write(value_w, (self.SECRET + "\n").encode())
        finally:
            os.close(value_w)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"--value-fd", cmdline)
        self.assertNotIn(self.SECRET.encode(), cmdline + out + err)
        self.assertIn("secret  /token", self.tarnel("var", "ls", path, lines=PASSWORD).out)

    def test_moves_and_removal(self):
        path = self.new_tarnel()
        self.tarnel("var", "set", path, "a", "1", lines=PASSWORD)
        self.tarnel("var", "set", path, "b", "2", lines=PASSWORD)
        self.tarnel("var", "mv", path, "a", "dir/a", lines=PASSWORD)
        self.assertEqual(self.tarnel("var", "get", path, "dir/a", lines=PASSWORD).out, "1\n")
        self.refused(("var", "get", path, "a"), "no variable /a", lines=PASSWORD)
        self.refused(("var", "mv", path, "b", "dir/a"), "exists", lines=PASSWORD)
        self.tarnel("var", "rm", path, "b", lines=PASSWORD)
        self.refused(("var", "rm", path, "b"), "no variable /b", lines=PASSWORD)
        self.assertEqual(self.tarnel("var", "ls", path, lines=PASSWORD).out, "normal  /dir/a\n")


class FormsTest(CommandTestCase):
    SECRET = "hunter2-for-the-test"

    def define_login(self, path):
        self.tarnel("mkdir", path, "/logins", lines=PASSWORD)
        self.tarnel("form", "define", path, "login", "user:text:User", "pass:secret:Password",
                    "site:url", "--required", "user", "--name", "Login", lines=PASSWORD)

    def test_records_and_secret_fields(self):
        path = self.new_tarnel()
        self.define_login(path)
        self.assertRegex(self.tarnel("form", "ls", path, lines=PASSWORD).out,
                         r"^[0-9a-f-]{36}  login +rev 1 +Login\n$")
        self.tarnel("form", "new", path, "/logins/mail", "login", lines=PASSWORD)
        self.tarnel("form", "set", path, "/logins/mail", "user", "bob", lines=PASSWORD)
        self.tarnel("form", "set", path, "/logins/mail", "pass", lines=PASSWORD,
                    value=self.SECRET)

        shown = self.tarnel("form", "get", path, "/logins/mail", lines=PASSWORD).out
        self.assertIn("User                 bob\n", shown)
        self.assertIn("Password             ********\n", shown)
        self.assertNotIn(self.SECRET, shown)
        listed = self.tarnel("form", "ls-records", path, lines=PASSWORD).out
        self.assertRegex(listed, r"^/logins/mail +login +mail\n$")
        result = self.refused(("form", "get", path, "/logins/mail", "pass"), "--reveal",
                              lines=PASSWORD)
        self.assertNotIn(self.SECRET, result.out + result.err)
        self.assertEqual(self.tarnel("form", "get", path, "/logins/mail", "pass", "--reveal",
                                     lines=PASSWORD).out, self.SECRET + "\n")
        self.assertIn(f"Password             {self.SECRET}\n",
                      self.tarnel("form", "get", path, "/logins/mail", "--reveal",
                                  lines=PASSWORD).out)

        self.tarnel("form", "define", path, "login", "user:text:User", "pass:secret:Password",
                    "site:url", "note:notes", lines=PASSWORD)
        revisions = self.tarnel("form", "revisions", path, "login", lines=PASSWORD).out
        self.assertRegex(revisions, r"login +rev 1 +Login\n(    .*\n){3}.*login +rev 2 +Login\n")
        self.assertIn("note                 notes   note", revisions)

        self.tarnel("form", "rm", path, "/logins/mail", lines=PASSWORD)
        self.assertEqual(self.tarnel("form", "ls-records", path, lines=PASSWORD).out, "")

    def test_refusals_change_nothing(self):
        path = self.new_tarnel()
        self.define_login(path)
        self.tarnel("form", "new", path, "/logins/mail", "login", lines=PASSWORD)
        before = digest(path)
        cases = [
            (("form", "set", path, "/logins/mail", "pass", self.SECRET),
             "never taken from the command line", 2),
            (("form", "set", path, "/logins/mail", "nofield", "x"), "has no field nofield", 1),
            (("form", "set", path, "/logins/none", "user", "x"), "no form record at", 1),
            (("form", "set", path, "/logins/mail", "site", "not a url"), "invalid", 1),
            (("form", "new", path, "/logins/x", "noform"), "noform", 1),
            (("form", "new", path, "/logins/mail", "login"), "exists", 1),
            (("form", "define", path, "bad", "nokind"), "ID:KIND", 2),
            (("form", "define", path, "bad", "a:text", "--required", "b"), "names no field", 2),
            (("form", "rm", path, "/logins/none"), "not found", 1),
        ]
        for args, expected, code in cases:
            with self.subTest(args=args):
                self.refused(args, expected, code, lines=PASSWORD)
                self.assertEqual(digest(path), before)


class RecoveryTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        # A tarnel that no longer opens has its key unlocked by the vault and handed over by
        # the session agent: the agent may remember it.
        del self.env["TARNEL_PLATFORM_SECRET_STORE"]

    def make_damaged(self):
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "d"))
        with open(os.path.join(tree, "big.bin"), "wb") as f:
            f.write(os.urandom(3_000_000))
        for name, text in (("a.txt", "alpha\n"), ("d/b.txt", "beta\n")):
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        path = self.new_tarnel()
        self.tarnel("add", path, tree, lines=PASSWORD)
        self.tarnel("var", "set", path, "kept", "value", lines=PASSWORD)
        return path

    def test_report_of_an_intact_tarnel(self):
        path = self.make_damaged()
        report = self.tarnel("recover", path, "--list", lines=PASSWORD).out
        self.assertTrue(report.startswith("Recovery report\n\nSummary:\n  Intact files: 5\n"
                                          "  Partial files: 0\n  Corrupt records: 0\n"), report)
        self.assertIn("  Variables: 1 (recovered)\n", report)
        self.assertIn("\nIntact:\n  /tree\n  /tree/a.txt\n", report)
        self.assertIn("  Contents tree: from the newest commit\n"
                      "  Variable tree: from the newest commit\n", report)
        self.assertNotIn("Attention required", report)
        limited = self.tarnel("recover", path, "--list", "--limit", "2", lines=PASSWORD).out
        self.assertIn("  ... 3 more intact files omitted\n", limited)

    def test_recover_and_salvage_a_damaged_tarnel(self):
        path = self.make_damaged()
        # Overwrite bytes inside the large file's content, in the middle of the container.
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) // 2)
            f.write(b"\xff" * 4096)
        damaged = digest(path)

        # Anything lost is named, and makes the command fail.
        result = self.refused(("recover", path), "not everything of its newest commit came back",
                              lines=PASSWORD)
        self.assertIn("  Partial files: 1\n", result.out)
        self.assertIn("Attention required:\n  Partial files detected: 1\n", result.out)
        self.assertIn("  Not recovered whole: file /tree/big.bin\n", result.out)

        out = self.path("salvaged.tnlx")
        result = self.tarnel("salvage", path, out, lines=PASSWORD)
        self.assertIn("salvaged 4 entries", result.out)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        self.assertEqual(self.tarnel("ls", out, lines=PASSWORD).out.split(),
                         ["/tree", "/tree/a.txt", "/tree/d", "/tree/d/b.txt"])
        self.assertEqual(self.tarnel("cat", out, "/tree/d/b.txt", lines=PASSWORD).out, "beta\n")
        self.assertEqual(self.tarnel("var", "get", out, "kept", lines=PASSWORD).out, "value\n")
        self.assertEqual(digest(path), damaged)

        before = digest(out)
        self.refused(("salvage", path, out), "already exists", lines=PASSWORD)
        self.assertEqual(digest(out), before)

    def test_a_file_of_several_frames_cut_short_is_named_and_never_salvaged_short(self):
        tree = self.path("tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "big.bin"), "wb") as f:
            f.write(os.urandom(9_000_000))
        path = self.new_tarnel()
        self.tarnel("add", path, tree, lines=PASSWORD)
        # Three whole frames fill the first data page; the cut takes the rest of the file.
        os.truncate(path, 7_500_000)
        result = self.refused(("recover", path, "--list"), "not everything", lines=PASSWORD)
        self.assertIn("  Partial files: 1\n", result.out)
        # The commit that added it is cut off with the rest: only its frames name it.
        self.assertIn("  Not recovered whole: file /tree/big.bin (named by a page the scan found)\n",
                      result.out)
        self.assertIn("  Pages written after the newest commit: a later commit is lost\n",
                      result.out)
        self.assertNotIn("  /tree/big.bin\n", result.out.split("Attention required:")[0])
        out = self.path("salvaged.tnlx")
        self.tarnel("salvage", path, out, lines=PASSWORD)
        self.assertNotIn("/tree/big.bin", self.tarnel("ls", out, lines=PASSWORD).out.split())

    def test_wrong_password_reports_and_writes_nothing(self):
        path = self.make_damaged()
        self.refused(("recover", path), "open failed", lines="wrong")
        self.refused(("salvage", path, self.path("out.tnlx")), "open failed", lines="wrong")
        self.assertFalse(os.path.exists(self.path("out.tnlx")))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: tarnel_records_test.py TARNEL_BINARY MAKE_VAULT_BINARY [TestClass ...]")
    TARNEL = os.path.abspath(sys.argv[1])
    MAKE_VAULT = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])
