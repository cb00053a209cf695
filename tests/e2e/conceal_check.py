#!/usr/bin/env python3
"""Concealment checks on one stream: slices are removed from one picture at a time (by the
rules of drop_nal.py), trelis decodes the damaged stream, and

  - it ends with status 0 and writes every picture of the undamaged decode;
  - the pictures decoded before the damaged one are exactly those of the undamaged decode,
    and so are the received macroblocks of the damaged picture (the streams of this check
    filter no edge between slices, so no received sample depends on a lost one);
  - the PSNR of the damaged picture against the undamaged decode is printed beside ffmpeg's
    on the same damaged stream (ffmpeg conceals in its own way: a figure, not a reference).

  conceal_check.py NAME STREAM W H FORMAT BITS PIXFMT CASES...
FORMAT 400, 420, 422 or 444; PIXFMT the ffmpeg pixel format, or '-' where ffmpeg cannot
read the stream; each case is TYPE:SPEC with TYPE I, P or B (the first picture of that type
in decoding order; I1, P2, ... the second, third, ...) and SPEC one or more removals RULE[/PART] joined by '+' (a slice rule of
drop_nal.py, and the data partition A, B or C to remove; without one the whole slices go).
The macroblocks of a slice without its partition B are not compared: their intra residual
is gone. SPEC=SPEC2 also requires the two damaged streams to decode alike. TRELIS names the decoder, TRELIS_ARGS
optional options; prints one line per case and 'worst: <dB below ffmpeg>' at the end.
"""
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drop_nal  # noqa: E402


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def trelis(stream, out):
    r = subprocess.run([os.environ['TRELIS'], '-i', stream, '-o', out], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def ffmpeg(stream, pix, out):
    subprocess.run(['ffmpeg', '-nostdin', '-y', '-v', 'quiet', '-i', stream, '-fps_mode', 'passthrough',
                    '-f', 'rawvideo', '-pix_fmt', pix, out], timeout=120)
    return open(out, 'rb').read() if os.path.exists(out) else b''


def main():
    name, stream, w, h, fmt, bits, pix = sys.argv[1:8]
    cases = sys.argv[8:]
    w, h, bits = int(w), int(h), int(bits)
    bps = 2 if bits > 8 else 1
    cw, ch = {'400': (0, 0), '420': (w // 2, h // 2), '422': (w // 2, h), '444': (w, h)}[fmt]
    mbcw, mbch = {'400': (0, 0), '420': (8, 8), '422': (8, 16), '444': (16, 16)}[fmt]
    frame = (w * h + 2 * cw * ch) * bps
    wmb = w // 16

    rc, out, err = trelis(stream, f'{name}.ref.yuv')
    if rc != 0:
        fail(f"{name}: undamaged stream ends with {rc}: {err[:300]}")
    ref = open(f'{name}.ref.yuv', 'rb').read()
    # per-frame lines in decoding order: type and POC; output order is POC order
    pics = [(m.group(1), int(m.group(2))) for m in re.finditer(r'^\d{4}\((\w+)\)\s+(-?\d+)', out, re.M)]
    order = sorted(range(len(pics)), key=lambda d: pics[d][1])
    out_index = {d: k for k, d in enumerate(order)}
    if len(ref) != len(pics) * frame:
        fail(f"{name}: {len(ref)} bytes for {len(pics)} pictures")

    def planes(buf, k):
        base = k * frame
        y = (buf, base, w, h)
        u = (buf, base + w * h * bps, cw, ch)
        v = (buf, base + (w * h + cw * ch) * bps, cw, ch)
        return [y, u, v] if cw else [y]

    def mb_rows_equal(a, b, k, mb):
        """Macroblock mb of output picture k is the same in a and b, every plane."""
        x, y = mb % wmb, mb // wmb
        for (pa, oa, pw, _), (pb, ob, _, _), (bw, bh) in zip(planes(a, k), planes(b, k),
                                                            [(16, 16), (mbcw, mbch), (mbcw, mbch)]):
            for row in range(y * bh, (y + 1) * bh):
                s = (row * pw + x * bw) * bps
                if a[oa + s:oa + s + bw * bps] != b[ob + s:ob + s + bw * bps]:
                    return False
        return True

    def psnr(a, b, k):
        if len(b) < (k + 1) * frame:
            return None
        pa, oa = a, k * frame
        se = 0
        n = w * h
        if bps == 1:
            for i in range(n):
                d = pa[oa + i] - b[oa + i]
                se += d * d
        else:
            for i in range(n):
                d = (pa[oa + 2 * i] | pa[oa + 2 * i + 1] << 8) - (b[oa + 2 * i] | b[oa + 2 * i + 1] << 8)
                se += d * d
        peak = (1 << bits) - 1
        return 99.0 if se == 0 else 10 * math.log10(peak * peak * n / se)

    data = open(stream, 'rb').read()
    worst = None
    for case in cases:
        ptype, spec = case.split(':')
        kinds = {'I': ('I',), 'P': ('P',), 'B': ('B', 'RB')}[ptype[0]]
        nth = int(ptype[1:] or 0)
        d0 = ([d for d, p in enumerate(pics) if p[0] in kinds] + [None] * (nth + 1))[nth]
        if d0 is None:
            fail(f"{name}: no {ptype} picture")
        spec, _, same_as = spec.partition('=')

        def apply(spec):
            damaged, lost, dropped = data, [], 0
            for step in spec.split('+'):
                rule, _, part = step.partition('/')
                damaged, more, n, _ = drop_nal.damage(damaged, str(d0), rule, part or None)
                lost += more
                dropped += n
            return damaged, lost, dropped

        damaged, lost, dropped = apply(spec)
        if dropped == 0:
            fail(f"{name} {case}: nothing removed")
        dstream = f'{name}.damaged.264'
        open(dstream, 'wb').write(damaged)
        rc, dout, derr = trelis(dstream, f'{name}.dmg.yuv')
        if rc != 0 or re.search(r'Sanitizer|runtime error', derr):
            fail(f"{name} {case}: damaged stream ends with {rc}: {derr[:300]}")
        dmg = open(f'{name}.dmg.yuv', 'rb').read()
        if len(dmg) != len(ref):
            fail(f"{name} {case}: {len(dmg) // frame} pictures written, {len(pics)} expected")
        for d in range(d0):
            k = out_index[d]
            if dmg[k * frame:(k + 1) * frame] != ref[k * frame:(k + 1) * frame]:
                fail(f"{name} {case}: picture {d} (decoded before the damage) differs")
        if same_as:
            other = f'{name}.other.264'
            open(other, 'wb').write(apply(same_as)[0])
            rc, _, oerr = trelis(other, f'{name}.other.yuv')
            if rc != 0 or open(f'{name}.other.yuv', 'rb').read() != dmg:
                fail(f"{name} {case}: the two damaged streams decode differently ({rc}: {oerr[:200]})")
        lost_mbs = set()
        for p, first, end, _ in lost:
            lost_mbs.update(range(first, end if end >= 0 else wmb * (h // 16)))
        k0 = out_index[d0]
        for mb in range(wmb * (h // 16)):
            if mb not in lost_mbs and not mb_rows_equal(dmg, ref, k0, mb):
                fail(f"{name} {case}: received macroblock {mb} of picture {d0} differs")
        ours = psnr(ref, dmg, k0)
        theirs = None
        if pix != '-':
            theirs = psnr(ref, ffmpeg(dstream, pix, f'{name}.ff.yuv'), k0)
        shown = f"{theirs:.2f} dB" if theirs is not None else "n/a"
        print(f"{name} {case} ({len(lost_mbs)} macroblocks lost or without residual): PSNR-Y against the undamaged "
              f"decode trelis {ours:.2f} dB, ffmpeg {shown}")
        if theirs is not None:
            below = theirs - ours
            worst = below if worst is None else max(worst, below)
    print(f"worst: {worst if worst is not None else 0:.2f}")


if __name__ == '__main__':
    main()
