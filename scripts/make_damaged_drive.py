#!/usr/bin/env python3
"""Builds a raw image that stands for a damaged drive holding a store.

The ten store files' sectors are cut into fragments of a few sectors and
scattered over the image in a shuffled order, as a fragmented file system
would leave them, with junk sectors around them and the sectors of an older
store (another VolumeMark) among them. A few of our sectors are destroyed,
at most one per block, so parity can bring them back.

usage: make_damaged_drive.py STORE_DIR OLD_STORE_DIR IMAGE [SEED]
Prints the image's last sector number.
"""
import os
import random
import sys

SECTOR = 512


def fragments(folder, per_fragment):
    out = []
    for f in range(10):
        data = open(os.path.join(folder, "VAZOZURU.SV%d" % f), "rb").read()
        sectors = len(data) // SECTOR
        for start in range(0, sectors, per_fragment):
            out.append(data[start * SECTOR:min(sectors, start + per_fragment) * SECTOR])
    return out


def main():
    store, old, image = sys.argv[1:4]
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
    ours = [bytearray(x) for x in fragments(store, 24)]
    # Destroy a few sectors of ours: the first sector of some fragments of
    # store file 0 (one fragment spans 24 sectors, so never two in a block).
    destroyed = 0
    for frag in ours[1:len(ours) // 10:5]:
        frag[0:SECTOR] = bytes(rng.getrandbits(8) for _ in range(SECTOR))
        destroyed += 1
    theirs = fragments(old, 24)
    rng.shuffle(ours)
    rng.shuffle(theirs)
    pieces = [bytes(ours[0])]  # our store is met first: it is slot 0
    rest = [bytes(x) for x in ours[1:]] + theirs
    rng.shuffle(rest)
    pieces += rest
    with open(image, "wb") as out:
        out.write(os.urandom(SECTOR * 37))
        for piece in pieces:
            out.write(piece)
            if rng.random() < 0.3:
                out.write(os.urandom(SECTOR * rng.randint(1, 9)))
        out.write(bytes(SECTOR * 11))
        size = out.tell()
    print(size // SECTOR - 1)
    sys.stderr.write("image: %d sectors, %d fragments of ours, %d of an older store, %d of our sectors destroyed\n"
                     % (size // SECTOR, len(ours), len(theirs), destroyed))


if __name__ == "__main__":
    main()
