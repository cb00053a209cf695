#!/usr/bin/env python3
"""Damages H.264 streams the way a network does and checks how trelis takes it.

  damage_sweep.py cut IN OUT UNIT PERCENT
      IN with its coded slice number UNIT (0-based, in stream order) cut to the first PERCENT
      per cent of its bytes
  damage_sweep.py twice IN OUT [--rtp]
      every NAL unit (RTP: every packet, with its sequence number) twice in a row
  damage_sweep.py same_mbs A B WIDTH HEIGHT FRAME FIRST END
      macroblocks FIRST to END - 1 of 4:2:0 8-bit frame FRAME are the same in A and B (luma
      and chroma), else exits with a message
  damage_sweep.py sweep --streams LIST --seed S --count N --trelis BIN [--keep DIR]
      N damaged streams made from the streams of LIST (lines: path width height annexb|rtp),
      the damage drawn from S: slices, whole pictures and packets dropped, repeated or cut (also
      in the middle of a slice's data), alone or several at once. Each must decode with status
      0, name the damage in a warning (but for damage that leaves no trace in the stream),
      write no fewer pictures than arrived, and draw no
      sanitizer report; repeats alone must leave the pictures as they were. The failing streams
      go to DIR.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drop_nal import first_ue, split_annexb  # noqa: E402


# --- streams as lists of units ----------------------------------------------------------------

def read_units(path, rtp):
    """[(nal unit bytes, rtp header bytes or None)] in stream order."""
    data = open(path, 'rb').read()
    if not rtp:
        return [(data[s:e], None) for s, e in split_annexb(data) if e > s]
    units, pos = [], 0
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], 'little')
        packet = data[pos + 8:pos + 8 + length]
        units.append((packet[12:], packet[:12]))
        pos += 8 + length
    return units


def write_units(path, units):
    out = bytearray()
    for nal, header in units:
        if header is None:
            out += b'\0\0\0\1' + nal
        else:
            out += (12 + len(nal)).to_bytes(4, 'little') + b'\xff\xff\xff\xff' + header + nal
    open(path, 'wb').write(bytes(out))


def is_slice(nal):
    return len(nal) > 0 and nal[0] & 0x1f in (1, 5)


def picture_of_units(units):
    """Per unit the picture number of a coded slice (a picture begins at first_mb 0), else None.
    The streams of the sweep have no slice groups and no arbitrary slice order."""
    pictures, picture = [], -1
    for nal, _ in units:
        if is_slice(nal):
            if first_ue(nal) == 0:
                picture += 1
            pictures.append(max(picture, 0))
        else:
            pictures.append(None)
    return pictures


# --- damage ---------------------------------------------------------------------------------------

# Slice headers of the sweep's streams are shorter than this: cuts stay inside slice data.
HEADER_BYTES = 24


def damage(units, rng):
    """A damaged copy of units: (units, description, whether the damage is repeats only, the
    picture numbers that arrived, whether the decoder can notice the damage)."""
    pictures = picture_of_units(units)
    count = 1 + max(p for p in pictures if p is not None)
    slices = [i for i, p in enumerate(pictures) if p is not None]
    cuttable = [i for i in slices if len(units[i][0]) > HEADER_BYTES + 8]
    rtp = units[0][1] is not None
    kinds = ['drop_slices', 'drop_picture', 'repeat_slices', 'repeat_all', 'repeat_picture', 'cut_slice']
    steps = [rng.choice(kinds)] if rng.random() < 0.6 else rng.sample(kinds, rng.randint(2, 3))
    drop, repeat, cut = set(), set(), {}
    words = []
    for kind in steps:
        if kind == 'drop_slices':
            chosen = rng.sample(slices, min(len(slices), rng.randint(1, 3)))
            # the first picture keeps one slice: without it nothing can be predicted
            first = [i for i in slices if pictures[i] == 0]
            if set(first) <= set(chosen) | drop:
                chosen = [i for i in chosen if i != first[0]]
            drop.update(chosen)
            words.append('drop slices %s' % sorted(chosen))
        elif kind == 'drop_picture' and count > 1:
            p = rng.randint(1, count - 1)
            drop.update(i for i in slices if pictures[i] == p)
            words.append('drop picture %d' % p)
        elif kind == 'repeat_slices':
            chosen = rng.sample(slices, min(len(slices), rng.randint(1, 4)))
            repeat.update(chosen)
            words.append('repeat slices %s' % sorted(chosen))
        elif kind == 'repeat_all':
            repeat.update(range(len(units)))
            words.append('repeat every unit')
        elif kind == 'repeat_picture':
            p = rng.randint(0, count - 1)
            repeat.update(i for i in slices if pictures[i] == p)
            words.append('repeat picture %d' % p)
        elif kind == 'cut_slice' and cuttable:
            i = rng.choice(cuttable)
            size = len(units[i][0])
            keep = rng.randint(HEADER_BYTES, size - 1)
            cut[i] = keep
            words.append('cut slice unit %d to %d of %d bytes' % (i, keep, size))
    out = []
    arrived = set()
    for i, (nal, header) in enumerate(units):
        if i in drop:
            continue
        if i in cut:
            nal = nal[:cut[i]]
        if pictures[i] is not None:
            arrived.add(pictures[i])
        out.append((nal, header))
        if i in repeat:
            out.append((nal, header))
    repeats_only = not drop and not cut and bool(repeat)
    # A whole picture that never came leaves a trace only when it was a reference picture and
    # a picture after it arrived (its frame_num then skips one): nothing can name the others.
    # Every other damage must be named.
    # A cut slice may also pass unnoticed: the bytes left can themselves be a whole slice (the
    # last of a P picture ending in a skip run to the picture's end, or bits that look like the
    # trailing bits right after a macroblock); cuts alone only need no other failure.
    noticeable = any(i not in drop for i in repeat)
    for p in {pictures[i] for i in drop}:
        mine = [i for i in slices if pictures[i] == p]
        if not all(i in drop for i in mine):
            noticeable = True
        elif any((units[i][0][0] >> 5) & 3 for i in mine):
            noticeable |= any(i > max(mine) and i not in drop for i in slices)
    return out, '; '.join(words) + (' (RTP)' if rtp else ''), repeats_only, arrived, noticeable


# --- running trelis ---------------------------------------------------------------------------

def decode(trelis, stream, rtp, out, folder):
    cmd = [trelis, '-i', stream, '-o', out]
    if rtp:
        cfg = os.path.join(folder, 'rtp.cfg')
        with open(cfg, 'w') as f:
            f.write('%s\n%s\nnone.yuv\n0\n1\n0\n1\n' % (stream, out))
        cmd = [trelis, cfg]
    try:
        r = subprocess.run(cmd, cwd=folder, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode('latin-1'), r.stderr.decode('latin-1')
    except subprocess.TimeoutExpired:
        return 'timeout', '', ''


def sweep(a):
    rng = random.Random(a.seed)
    streams = []
    for line in open(a.streams):
        if line.strip():
            path, w, h, mode = line.split()
            rtp = mode == 'rtp'
            streams.append((path, int(w) * int(h) * 3 // 2, rtp, read_units(path, rtp)))
    folder = tempfile.mkdtemp(prefix='sweep.')
    clean = {}
    for path, frame, rtp, _ in streams:
        out = os.path.join(folder, 'clean.yuv')
        status, _, err = decode(a.trelis, path, rtp, out, folder)
        if status != 0:
            sys.exit('%s does not decode undamaged (status %s): %s' % (path, status, err[-300:]))
        clean[path] = open(out, 'rb').read()
    failures = 0
    unnoticed = 0
    tally = {}
    for n in range(a.count):
        path, frame, rtp, units = streams[rng.randrange(len(streams))]
        damaged, what, repeats_only, arrived, noticeable = damage(units, rng)
        cut_only = what.startswith('cut') and ';' not in what
        stream = os.path.join(folder, 'damaged.264')
        write_units(stream, damaged)
        out = os.path.join(folder, 'damaged.yuv')
        if os.path.exists(out):
            os.remove(out)
        status, stdout, stderr = decode(a.trelis, stream, rtp, out, folder)
        written = os.path.getsize(out) // frame if os.path.exists(out) else 0
        problems = []
        if status != 0:
            problems.append('status %s' % status)
        if re.search(r'Sanitizer|runtime error', stderr):
            problems.append('sanitizer report')
        if written < len(arrived):
            problems.append('%d pictures written, %d arrived' % (written, len(arrived)))
        warned = re.search(r'[Ww]arning', stdout + stderr)
        if noticeable and not warned:
            problems.append('no warning')
        if not warned and cut_only:
            unnoticed += 1
        if status == 0 and repeats_only and open(out, 'rb').read() != clean[path]:
            problems.append('repeats changed the pictures')
        key = what.split(' ')[0] + (' rtp' if rtp else '')
        tally[key] = tally.get(key, 0) + 1
        if problems:
            failures += 1
            last = (stderr.strip().splitlines() or [''])[-1][:300]
            print('FAILED %d: %s, %s: %s [%s]' % (n, os.path.basename(path), what, ', '.join(problems), last))
            if a.keep:
                os.makedirs(a.keep, exist_ok=True)
                write_units(os.path.join(a.keep, 'failure_%d_%d.%s' % (a.seed, n, 'rtp' if rtp else '264')), damaged)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)
    print('seed %d: %d damaged streams (%s), %d failing, %d cuts alone unnoticed' %
          (a.seed, a.count, ', '.join('%s %d' % kv for kv in sorted(tally.items())), failures, unnoticed))
    return 1 if failures else 0


# --- the small commands -------------------------------------------------------------------------

def same_mbs(a):
    w, h, frame, first, end = int(a.width), int(a.height), int(a.frame), int(a.first), int(a.end)
    size = w * h * 3 // 2
    x = open(a.a, 'rb').read()[frame * size:(frame + 1) * size]
    y = open(a.b, 'rb').read()[frame * size:(frame + 1) * size]
    if len(x) != size or len(y) != size:
        sys.exit('frame %d is missing' % frame)
    wm = w // 16
    for mb in range(first, end):
        mx, my = 16 * (mb % wm), 16 * (mb // wm)
        rows = [(0, w, my + r, mx, 16) for r in range(16)]
        for plane, pw, offset in ((1, w // 2, w * h), (2, w // 2, w * h * 5 // 4)):
            rows += [(offset, pw, my // 2 + r, mx // 2, 8) for r in range(8)]
        for offset, pw, row, col, n in rows:
            s = offset + row * pw + col
            if x[s:s + n] != y[s:s + n]:
                sys.exit('macroblock %d of frame %d differs' % (mb, frame))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest='cmd', required=True)
    c = sub.add_parser('cut')
    c.add_argument('input')
    c.add_argument('output')
    c.add_argument('unit', type=int)
    c.add_argument('percent', type=int)
    t = sub.add_parser('twice')
    t.add_argument('input')
    t.add_argument('output')
    t.add_argument('--rtp', action='store_true')
    m = sub.add_parser('same_mbs')
    for name in ('a', 'b', 'width', 'height', 'frame', 'first', 'end'):
        m.add_argument(name)
    s = sub.add_parser('sweep')
    s.add_argument('--streams', required=True)
    s.add_argument('--seed', type=int, required=True)
    s.add_argument('--count', type=int, required=True)
    s.add_argument('--trelis', required=True)
    s.add_argument('--keep')
    a = ap.parse_args()
    if a.cmd == 'cut':
        units = read_units(a.input, False)
        slices = [i for i, (nal, _) in enumerate(units) if is_slice(nal)]
        i = slices[a.unit]
        units[i] = (units[i][0][:len(units[i][0]) * a.percent // 100], None)
        write_units(a.output, units)
    elif a.cmd == 'twice':
        units = read_units(a.input, a.rtp)
        write_units(a.output, [u for u in units for _ in (0, 1)])
    elif a.cmd == 'same_mbs':
        same_mbs(a)
    else:
        sys.exit(sweep(a))


if __name__ == '__main__':
    main()
