#!/usr/bin/env python3
"""Damages a realistic tarnel as disks and users do and checks what the command gives back.

Usage: recovery_sweep.py TARNEL_BINARY [--files N] [--cuts N] [--sectors N] [--lib LIBTARNEL]
       recovery_sweep.py TARNEL_BINARY --memory MIB [--beside OTHER_TARNEL_BINARY]

The sweep builds, through the command, a tarnel of N files (default 3000) in nested
directories with two symlinks, plain and secret variables, a form with records holding
secret fields, several commits with changes and deletions, a password and a contact slot.
Then it damages copies of it: truncations at many points, zeroed 512-byte sectors, an older
copy's header over the newer file, the tarnel behind another one, and its first 4 MiB cut.
For each copy it runs `tarnel recover --list` and `tarnel salvage` with the password,
extracts the salvaged tarnel and compares every file by SHA-256 with the originals. It
checks that no file comes back with bytes no commit held, that nothing older comes back as
current while the newest commit is still in the image, that every file, variable and form
record of the newest commit that did not come back is named in the report (or the report
says which tree did not read, when no page names it), that `recover` exits 1 on any loss
and 0 only without one, and that `--list` lists what salvage brought back. Exits 1 on the
first kind of fault it finds in any copy, after printing every fault.

A cut before the key directories of the newest slot change leaves no key slot: the
password cannot unlock such a copy, and the command must say that only the raw key can.
With --lib (a libtarnel.so built without sanitizers), the sweep takes the raw content key
from the session agent as a host would, and judges those copies through --key-fd.

With --memory, it builds a tarnel of MIB MiB through the command instead and reports the
peak resident memory and the CPU time of `tarnel extract` of the intact tarnel and of
`tarnel recover` and `tarnel salvage` of a damaged copy, with the password, under the
auto-open scopes "off" and "tarnels"; with --beside, the same commands of another build
(the landed one, say) on the same files, one after the other.
"""

import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile

PASSWORD = "sweep password"
VAULT_PASSWORD = "sweep vault password"
SECTOR = 512


class Tool:
    def __init__(self, binary, root):
        self.binary = os.path.abspath(binary)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("TARNEL_") and k != "DBUS_SESSION_BUS_ADDRESS"}
        self.env.update({
            "TARNEL_VAULT_DIR": os.path.join(root, "vault"),
            "TARNEL_SESSION_AGENT_DIR": os.path.join(root, "agent"),
            "TARNEL_SESSION_AGENT_LOG": os.path.join(root, "agent.log"),
            "TARNEL_VAULT_PASSWORD": VAULT_PASSWORD,
            "ASAN_OPTIONS": "detect_leaks=0",
        })

    def run(self, *args, lines=(PASSWORD,), values=None, check=True, fd_options=()):
        """Runs the command with the password lines on one descriptor, an optional secret
        value on another, and each (option, text) of fd_options on one of its own; returns
        (exit status, out, err, (peak KiB, CPU seconds))."""
        argv = [self.binary, *args, "--quiet"]
        fds = []
        for option, text in fd_options:
            r, w = os.pipe()
            os.write(w, (text + "\n").encode())
            os.close(w)
            argv += [option, str(r)]
            fds.append(r)
        if lines is not None:
            r, w = os.pipe()
            os.write(w, "".join(line + "\n" for line in lines).encode())
            os.close(w)
            argv += ["--password-fd", str(r)]
            fds.append(r)
        if values is not None:
            r, w = os.pipe()
            os.write(w, (values + "\n").encode())
            os.close(w)
            argv += ["--value-fd", str(r)]
            fds.append(r)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           pass_fds=fds, timeout=3600)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        for fd in fds:
            os.close(fd)
        out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        if check and p.returncode != 0:
            raise SystemExit("tarnel %s failed (%d): %s%s" % (" ".join(args), p.returncode,
                                                              err, out))
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return p.returncode, out, err, (after.ru_maxrss, cpu)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def host_state(root):
    """{tarnel path: ("f", sha256) or ("l", target)} of the files and links below root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("l", os.readlink(path))
            elif os.path.isfile(path):
                out[rel] = ("f", sha256_file(path))
    return out


def make_tree(root, files, rng):
    os.makedirs(root)
    dirs = [root]
    for i in range(max(1, files // 60)):
        d = os.path.join(rng.choice(dirs), "d%03d" % i)
        os.makedirs(d)
        dirs.append(d)
    for i in range(files):
        size = rng.choice([0, 40, 300, 1500, 6000, 20000, 90000])
        if i % 500 == 7:
            size = 1_500_000 + i
        with open(os.path.join(rng.choice(dirs), "f%05d.txt" % i), "wb") as f:
            f.write((("line %d of file %d\n" % (i, i)) * (size // 20 + 1)).encode()[:size])
    with open(os.path.join(root, "big-random.bin"), "wb") as f:
        f.write(rng.randbytes(12 << 20))
    with open(os.path.join(root, "four-frames.bin"), "wb") as f:
        f.write(rng.randbytes(8 << 20))
    os.symlink("big-random.bin", os.path.join(root, "link-to-big"))
    os.symlink("d000/../four-frames.bin", os.path.join(root, "link-up"))


def build_tarnel(tool, work, files, rng):
    """Returns (container path, the first commit's bytes, the expected newest state)."""
    tool.run("vault", "init", lines=(VAULT_PASSWORD,))
    tree = os.path.join(work, "tree")
    make_tree(tree, files, rng)
    container = os.path.join(work, "t.tnlx")
    tool.run("create", container, lines=(PASSWORD, PASSWORD))
    tool.run("add", container, tree)
    with open(container, "rb") as f:
        first = f.read()
    for name, value in (("/app/theme", "dark"), ("/app/lang", "en"), ("/app/gone", "x")):
        tool.run("var", "set", container, name, value)
    for name, value in (("/keys/api", "api secret"), ("/keys/db", "db secret")):
        tool.run("var", "set", container, name, "--secret", values=value)
    tool.run("form", "define", container, "login", "user:text", "pass:secret", "site:url")
    for record in ("/tree/bank", "/tree/mail", "/tree/shop"):
        tool.run("form", "new", container, record, "login")
        tool.run("form", "set", container, record, "user", "ada")
        tool.run("form", "set", container, record, "pass", values="pass of " + record)
    # Changes and deletions over several commits.
    victims = sorted(p for p in host_state(tree) if p.endswith(".txt"))[::97]
    tool.run("rm", container, *["/tree" + p for p in victims])
    changed = os.path.join(tree, "d000")
    target = next(n for n in sorted(os.listdir(changed)) if n.endswith(".txt"))
    with open(os.path.join(changed, target), "wb") as f:
        f.write(b"replaced in a later commit\n")
    tool.run("add", container, os.path.join(changed, target), "--at", "/tree/d000")
    tool.run("var", "set", container, "/keys/api", "--secret", values="api secret, rotated")
    tool.run("var", "rm", container, "/app/gone")
    tool.run("form", "rm", container, "/tree/shop")
    tool.run("key", "generate", "me", lines=(VAULT_PASSWORD,))
    _, text, _, _ = tool.run("key", "export", "me", lines=(VAULT_PASSWORD,))
    public = os.path.join(work, "me.pub")
    with open(public, "w") as f:
        f.write(text)
    tool.run("contact", "add", "friend", public, lines=(VAULT_PASSWORD,))
    tool.run("slot", "add-contact", container, "friend", lines=(PASSWORD, VAULT_PASSWORD))
    return container, first, expected_state(tool, container, work)


def expected_state(tool, container, work, name="expected"):
    out = os.path.join(work, name)
    shutil.rmtree(out, ignore_errors=True)
    tool.run("extract", container, out)
    files = {p: v for p, v in host_state(out).items()}
    _, variables, _, _ = tool.run("var", "ls", container)
    _, records, _, _ = tool.run("form", "ls-records", container)
    return {"files": files, "variables": set(variables.split("\n")) - {""},
            "records": set(records.split("\n")) - {""}}


def variable_names(listing):
    return {line.split()[-1] for line in listing}


def record_paths(listing):
    return {line.split()[0] for line in listing}


def damaged_copies(image, first, rng, cuts, sectors):
    n = len(image)
    out = []
    points = sorted({rng.randrange(97, n) for _ in range(cuts)} |
                    {n - d for d in (512, 4096, 6144, 65536, 1 << 20) if d < n})
    for at in points:
        out.append(("cut at %d" % at, image[:at]))
    for _ in range(sectors):
        at = rng.randrange(0, n // SECTOR) * SECTOR
        out.append(("zeroed sector at %d" % at,
                    image[:at] + bytes(min(SECTOR, n - at)) + image[at + SECTOR:]))
    out.append(("stale header", first[:96] + image[96:]))
    out.append(("first 4 MiB cut", image[4 << 20:]))
    return out


def raw_key(lib_path, tool, container):
    """The container's raw content key as hex, from the session agent, as a host gets it."""
    import ctypes

    class Buffer(ctypes.Structure):
        _fields_ = [("ptr", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t)]

    os.environ.update(tool.env)
    lib = ctypes.CDLL(lib_path)
    lib.vault_local.restype = ctypes.c_void_p
    lib.vault_cache_tarnel_password.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                ctypes.c_char_p, ctypes.c_size_t,
                                                ctypes.c_uint64]
    lib.vault_cache_tarnel_password.restype = ctypes.c_bool
    lib.vault_agent_get.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.vault_agent_get.restype = Buffer
    lib.buffer_free.argtypes = [ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t]
    tool.run("vault", "scope", "tarnels", lines=None)
    path, password = container.encode(), PASSWORD.encode()
    if not lib.vault_cache_tarnel_password(lib.vault_local(), path, len(path), password,
                                           len(password), 900):
        raise SystemExit("the key could not be cached")
    _, info, _, _ = tool.run("info", container, lines=None)
    tarnel_id = bytes.fromhex(re.search(r"tarnel id: ([0-9a-f]{32})", info).group(1))
    key = lib.vault_agent_get(tarnel_id, len(tarnel_id))
    if not key.ptr:
        raise SystemExit("the agent gave no key")
    text = bytes(key.ptr[:key.len]).hex()
    lib.buffer_free(key.ptr, key.len)
    tool.run("vault", "scope", "off", lines=None)
    return text


NO_SLOT = "only its raw content key can unlock it"


def judge(tool, work, label, data, expected, newest_sequence, other, key_hex):
    """The faults of one damaged copy, as texts."""
    faults = []
    damaged = os.path.join(work, "damaged.tnlx")
    with open(damaged, "wb") as f:
        f.write(data)
    by_key = ()
    status, report, err, _ = tool.run("recover", damaged, "--list", check=False)
    if status == 1 and NO_SLOT in err:
        if not key_hex:
            print("  %s: no key slot is left; the command says only the raw key unlocks it" %
                  label)
            return []
        by_key = (("--key-fd", key_hex),)
        status, report, err, _ = tool.run("recover", damaged, "--list", check=False, lines=None,
                                          fd_options=by_key)
    report = report.replace("\r", "")
    if status not in (0, 1) or not report.startswith("Recovery report"):
        return ["%s: recover failed (%d): %s" % (label, status, err.strip())]
    listed = set(re.findall(r"^  (/.*)$", report.split("\nIntact:\n", 1)[-1].split(
        "\n\nAttention required:")[0], re.M))
    lost = set(re.findall(r"^  Not recovered whole: \w[\w ]* (/\S*)", report, re.M))
    m = re.search(r"Newest commit: sequence (\d+)", report)
    sequence = int(m.group(1)) if m else 0
    salvaged = os.path.join(work, "salvaged.tnlx")
    if os.path.exists(salvaged):
        os.unlink(salvaged)
    if by_key:
        status_s, _, err_s, _ = tool.run("salvage", damaged, salvaged, check=False, lines=None,
                                         fd_options=by_key + (("--new-password-fd", PASSWORD),))
    else:
        status_s, _, err_s, _ = tool.run("salvage", damaged, salvaged, check=False)
    if status_s != 0:
        if status == 0:
            faults.append("%s: recover exits 0 but salvage fails: %s" % (label, err_s.strip()))
        return faults
    got = expected_state(tool, salvaged, work, "got")
    want = expected["files"]
    current = sequence == newest_sequence
    for path, value in got["files"].items():
        if path in want and value == want[path]:
            continue
        if value[0] == "f" and value[1] in other.get(path, set()):
            if current:
                faults.append("%s: %s came back as an older version" % (label, path))
            continue
        if path in other or path in want:
            faults.append("%s: %s came back with bytes no commit held" % (label, path))
        elif current:
            faults.append("%s: %s came back although the newest commit lacks it" % (label, path))
    missing = [p for p in want if got["files"].get(p) != want[p]]
    vars_missing = variable_names(expected["variables"]) - variable_names(got["variables"])
    records_missing = record_paths(expected["records"]) - record_paths(got["records"])
    unread = [t for t in ("contents", "variable", "form")
              if "newest commit's %s tree did not read" % t in report]
    for kind, names in (("file", missing), ("variable", vars_missing),
                        ("record", records_missing)):
        unnamed = sorted(n for n in names if n not in lost)
        if unnamed and current and not unread and "a later commit is lost" not in report:
            faults.append("%s: %d lost %s(s) not named, e.g. %s" %
                          (label, len(unnamed), kind, unnamed[0]))
    anything_lost = missing or vars_missing or records_missing
    if anything_lost and status == 0:
        faults.append("%s: recover exits 0 although %d files, %d variables, %d records are "
                      "lost" % (label, len(missing), len(vars_missing), len(records_missing)))
    files_back = {p for p, v in got["files"].items()}
    if not files_back <= listed:
        faults.append("%s: salvaged but not listed: %s" % (label, sorted(files_back - listed)[0]))
    return faults


def sweep(args):
    rng = random.Random(57)
    work = tempfile.mkdtemp(prefix="tarnel-recovery-sweep-")
    tool = Tool(args.tarnel, work)
    try:
        container, first, expected = build_tarnel(tool, work, args.files, rng)
        with open(container, "rb") as f:
            image = f.read()
        # Older versions of files that a later commit replaced or removed: what the first
        # commit held.
        first_copy = os.path.join(work, "first.tnlx")
        with open(first_copy, "wb") as f:
            f.write(first)
        older = expected_state(tool, first_copy, work, "first")
        other = {}
        for path, value in older["files"].items():
            if value[0] == "f":
                other.setdefault(path, set()).add(value[1])
        _, intact, _, _ = tool.run("recover", container)
        newest = int(re.search(r"Newest commit: sequence (\d+)", intact).group(1))
        copies = damaged_copies(image, first, rng, args.cuts, args.sectors)
        behind = os.path.join(work, "other.tnlx")
        tool.run("create", behind, lines=("other password", "other password"))
        with open(behind, "rb") as f:
            copies.append(("behind another tarnel", f.read() + image))
        print("tarnel of %d files, %d bytes, newest commit %d; %d damaged copies" %
              (len(expected["files"]), len(image), newest, len(copies)), flush=True)
        key_hex = raw_key(args.lib, tool, container) if args.lib else None
        faults = []
        for label, data in copies:
            found = judge(tool, work, label, data, expected, newest, other, key_hex)
            print("%-30s %s" % (label, "ok" if not found else "; ".join(found)), flush=True)
            faults += found
        print("%d faults in %d copies" % (len(faults), len(copies)))
        return 1 if faults else 0
    finally:
        tool.run("agent", "stop", lines=None, check=False)
        if args.keep:
            shutil.move(work, args.keep)
        else:
            shutil.rmtree(work, ignore_errors=True)


def memory(args):
    rng = random.Random(1)
    work = tempfile.mkdtemp(prefix="tarnel-recovery-memory-")
    tool = Tool(args.tarnel, work)
    try:
        tool.run("vault", "init", lines=(VAULT_PASSWORD,))
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        total = args.memory << 20
        made = 0
        i = 0
        while made < total:
            size = (8 << 20) if i % 2 == 0 else 4000 + (i * 7919) % 60000
            d = os.path.join(tree, "d%03d" % (i // 200))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%06d" % i), "wb") as f:
                # Compressible like text, so that frames and pages are as in real use.
                f.write(((b"%08d " % i) * (size // 9 + 1))[:size // 2] + rng.randbytes(size // 2))
            made += size
            i += 1
        container = os.path.join(work, "big.tnlx")
        tool.run("create", container, lines=(PASSWORD, PASSWORD))
        tool.run("add", container, tree)
        shutil.rmtree(tree)
        with open(container, "rb") as f:
            data = bytearray(f.read())
        for at in range(8 << 20, len(data), 64 << 20):
            data[at] ^= 0x40
        damaged = os.path.join(work, "damaged.tnlx")
        with open(damaged, "wb") as f:
            f.write(data)
        del data
        print("content %d MiB, container %d MiB" %
              (made >> 20, os.path.getsize(container) >> 20), flush=True)

        out = os.path.join(work, "out")
        salvaged_mib = 0
        builds = [("", tool)]
        if args.beside:
            other = Tool(args.beside, work)
            builds.append(("beside ", other))
        for (name, build), scope in [(b, s) for s in ("off", "tarnels") for b in builds]:
            tool.run("vault", "scope", scope, lines=None)
            rows = []
            for label, command in (
                    ("extract intact", ("extract", container, out)),
                    ("recover damaged", ("recover", damaged)),
                    ("salvage damaged", ("salvage", damaged, os.path.join(work, "s.tnlx")))):
                if scope == "off":
                    # What earlier commands left in the agent (a create caches the key) goes.
                    tool.run("agent", "stop", lines=None, check=False)
                status, _, err, (peak, cpu) = measure_child(build, command)
                rows.append((label, status, peak, cpu))
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(os.path.join(work, "s.tnlx")):
                    salvaged_mib = os.path.getsize(os.path.join(work, "s.tnlx")) >> 20
                    os.unlink(os.path.join(work, "s.tnlx"))
            for label, status, peak, cpu in rows:
                print("%sscope %-8s %-16s exit %d  peak %6d MiB  cpu %7.1f s" %
                      (name, scope, label, status, peak >> 10, cpu), flush=True)
            print("scope %-8s salvaged image %d MiB" % (scope, salvaged_mib), flush=True)
        return 0
    finally:
        tool.run("agent", "stop", lines=None, check=False)
        shutil.rmtree(work, ignore_errors=True)


def measure_child(tool, command):
    """Runs one command in a process of its own under /usr/bin/time; its exit status, peak
    resident set in KiB and CPU seconds."""
    timing = tempfile.NamedTemporaryFile(delete=False)
    timing.close()
    r, w = os.pipe()
    os.write(w, (PASSWORD + "\n").encode())
    os.close(w)
    argv = ["/usr/bin/time", "-f", "%M %U %S", "-o", timing.name, tool.binary, *command,
            "--quiet", "--password-fd", str(r)]
    p = subprocess.run(argv, env=tool.env, stdin=subprocess.DEVNULL, capture_output=True,
                       pass_fds=(r,), timeout=3600)
    os.close(r)
    with open(timing.name) as f:
        fields = f.read().split()[-3:]
    os.unlink(timing.name)
    return p.returncode, p.stdout, p.stderr, (int(fields[0]), float(fields[1]) +
                                              float(fields[2]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("tarnel")
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--cuts", type=int, default=40)
    parser.add_argument("--sectors", type=int, default=30)
    parser.add_argument("--keep")
    parser.add_argument("--lib")
    parser.add_argument("--beside")
    parser.add_argument("--memory", type=int)
    args = parser.parse_args()
    return memory(args) if args.memory else sweep(args)


if __name__ == "__main__":
    sys.exit(main())
