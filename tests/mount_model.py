#!/usr/bin/env python3
"""Randomized model test of `tidefs mount`: seeded random writes at offsets,
truncates, renames (over other files and between names with one 8.3 form),
deletes, appends and reads through the mount, against an in-memory model.
Every file is compared after each unmount and remount; a plain disk must
also pass fsck.fat -n after each unmount.

  mount_model.py TIDEFS WORKDIR [--seed N] [--ops N] [--every N]
Exit 0 when the mount matched the model throughout."""
import argparse
import os
import random
import subprocess
import sys

POOL = ["a.bin", "B.BIN", "c.dat", "longname1.dat", "longname2.dat", "x", "y.z.w", "Mixed.Txt"]


def key(name):
    """The name the disk lists for `name`: upper case, cut to 8.3."""
    upper = name.upper()
    base = upper.split(".")[0][:8]
    ext = "".join(upper.split(".")[1:])[:3]
    return base + ("." + ext if ext else "")


class Run:
    def __init__(self, tidefs, work, seed):
        self.tidefs = tidefs
        self.work = work
        self.mnt = os.path.join(work, "mnt")
        self.disk = os.path.join(work, "model.dff")
        self.rng = random.Random(seed)
        self.model = {}
        self.failures = 0
        self.checks = 0
        os.makedirs(self.mnt, exist_ok=True)
        subprocess.run([tidefs, "disk", "create", self.disk, "8"], check=True, capture_output=True)

    def fail(self, what):
        self.failures += 1
        print("FAIL: " + what)

    def mount(self):
        subprocess.run([self.tidefs, "mount", self.disk, self.mnt], check=True, capture_output=True)

    def umount(self):
        subprocess.run([self.tidefs, "umount", self.mnt], check=True, capture_output=True)

    def path(self, name):
        return os.path.join(self.mnt, name)

    def compare_all(self, when):
        self.checks += 1
        listed = sorted(os.listdir(self.mnt))
        if listed != sorted(self.model):
            self.fail("%s: mount lists %s, model %s" % (when, listed, sorted(self.model)))
            return
        for k, data in self.model.items():
            with open(self.path(k), "rb") as f:
                got = f.read()
            if got != bytes(data):
                self.fail("%s: %s differs (%d bytes, model %d)" % (when, k, len(got), len(data)))

    def fsck(self, when):
        volume = os.path.join(self.work, "volume.img")
        with open(self.disk, "rb") as src, open(volume, "wb") as dst:
            src.seek(512)
            dst.write(src.read())
        out = subprocess.run(["fsck.fat", "-n", volume], capture_output=True, text=True).stdout
        findings = [l for l in out.splitlines()
                    if l and not l.startswith("fsck.fat ") and " files, " not in l
                    and "stored in boot sector is not valid" not in l
                    and "Auto-removing label" not in l and "Leaving filesystem unchanged" not in l]
        self.checks += 1
        if findings:
            self.fail("%s: fsck.fat: %s" % (when, findings[:4]))

    # ---- operations: each changes the mount and the model alike ----
    def op_write(self):
        name = self.rng.choice(POOL)
        k = key(name)
        data = self.model.get(k, bytearray())
        offset = self.rng.randint(0, len(data) + 20000)
        chunk = self.rng.randbytes(self.rng.choice([1, 100, 4096, 30000, 70000]))
        fd = os.open(self.path(name), os.O_WRONLY | os.O_CREAT)
        try:
            os.pwrite(fd, chunk, offset)
        finally:
            os.close(fd)
        if len(data) < offset:
            data.extend(bytes(offset - len(data)))
        data[offset:offset + len(chunk)] = chunk
        self.model[k] = data

    def op_append(self):
        name = self.rng.choice(POOL)
        k = key(name)
        chunk = self.rng.randbytes(self.rng.randint(1, 9000))
        fd = os.open(self.path(name), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            os.write(fd, chunk[: len(chunk) // 2])
            os.lseek(fd, 0, os.SEEK_SET)  # O_APPEND writes at the end anyway
            os.write(fd, chunk[len(chunk) // 2:])
        finally:
            os.close(fd)
        self.model.setdefault(k, bytearray()).extend(chunk)

    def op_truncate(self):
        if not self.model:
            return
        k = self.rng.choice(sorted(self.model))
        data = self.model[k]
        length = self.rng.randint(0, 2 * len(data) + 5000)
        os.truncate(self.path(k), length)
        if length < len(data):
            del data[length:]
        else:
            data.extend(bytes(length - len(data)))

    def op_rename(self):
        if not self.model:
            return
        src = self.rng.choice(sorted(self.model))
        dst = self.rng.choice(POOL)
        os.rename(self.path(src), self.path(dst))
        if key(dst) != src:
            self.model[key(dst)] = self.model.pop(src)

    def op_delete(self):
        if not self.model:
            return
        k = self.rng.choice(sorted(self.model))
        os.unlink(self.path(k))
        del self.model[k]

    def op_read(self):
        if not self.model:
            return
        k = self.rng.choice(sorted(self.model))
        data = self.model[k]
        offset = self.rng.randint(0, len(data))
        size = self.rng.randint(0, 50000)
        fd = os.open(self.path(k), os.O_RDONLY)
        try:
            got = os.pread(fd, size, offset)
        finally:
            os.close(fd)
        self.checks += 1
        if got != bytes(data[offset:offset + size]):
            self.fail("read %s at %d" % (k, offset))

    def op_two_handles(self):
        """A write through one descriptor is seen through another at once."""
        name = self.rng.choice(POOL)
        k = key(name)
        data = self.model.setdefault(k, bytearray())
        chunk = self.rng.randbytes(self.rng.randint(1, 5000))
        w = os.open(self.path(name), os.O_RDWR | os.O_CREAT)
        r = os.open(self.path(name), os.O_RDONLY)
        try:
            os.pwrite(w, chunk, len(data))
            data.extend(chunk)
            got = os.pread(r, len(data) + 10, 0)
        finally:
            os.close(r)
            os.close(w)
        self.checks += 1
        if got != bytes(data):
            self.fail("second handle of %s" % k)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tidefs")
    parser.add_argument("work")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--ops", type=int, default=300)
    parser.add_argument("--every", type=int, default=40)
    a = parser.parse_args()
    run = Run(a.tidefs, a.work, a.seed)
    ops = [(run.op_write, 5), (run.op_append, 2), (run.op_truncate, 2), (run.op_rename, 2),
           (run.op_delete, 1), (run.op_read, 2), (run.op_two_handles, 1)]
    table = [f for f, weight in ops for _ in range(weight)]
    fsck = subprocess.run(["which", "fsck.fat"], capture_output=True).returncode == 0
    run.mount()
    try:
        for i in range(1, a.ops + 1):
            op = run.rng.choice(table)
            try:
                op()
            except OSError as e:
                run.fail("op %d %s: %s" % (i, op.__name__, e))
            if i % a.every == 0 or i == a.ops:
                run.compare_all("before unmount %d" % i)
                run.umount()
                if fsck:
                    run.fsck("after op %d" % i)
                run.mount()
                run.compare_all("after remount %d" % i)
    finally:
        run.umount()
    print("mount model: seed %d, %d ops, %d checks, %d failures" % (a.seed, a.ops, run.checks, run.failures))
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
