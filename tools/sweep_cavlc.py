#!/usr/bin/env python3
"""Randomised sweep of brovan's P/B coding with CAVLC.

Draws random but valid combinations of the configuration keys that matter for P and B
pictures, codes a tiny clip with brovan and checks that the stream decodes in trelis (and in
ffmpeg where it is an oracle) to exactly brovan's reconstruction.

  tools/sweep_cavlc.py [-n RUNS] [-s SEED] [-j JOBS] [--asan-share F] [--keep DIR] [--print]

With --print the drawn configurations are only listed (one line each, brovan -p settings), so
that a failing one can be replayed by hand.
"""
import argparse
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get('BUILD_DIR', os.path.join(SRC, 'build'))
ASAN = os.environ.get('ASAN_BUILD_DIR', os.path.join(SRC, 'build-asan'))
CFG = os.path.join(SRC, 'cfg', 'encoder.cfg')
QM = os.path.join(SRC, 'tests', 'unit', 'fixtures', 'qmatrix')

# Statuses of a clean refusal at start-up: 300, 400, 500, 600 (low 8 bits).
CLEAN_REFUSALS = (44, 144, 244, 88, 24, 255)


def explicit_pyramid(r, skip):
    order = list(range(skip))
    r.shuffle(order)
    text = ''
    for d in order:
        t = r.choice('bbbp')
        text += '%s%d%s%d' % (t, d, r.choice('re'), r.randint(20, 40))
    return text


def draw(r):
    """One configuration: (clip description, list of Key=Value)."""
    s = {}
    fmt = r.choice([1, 1, 1, 1, 0, 2, 3])
    if r.random() < 0.6:
        bl = bc = 8
    else:
        bl = r.choice([8, 9, 10, 11, 12])
        bc = bl if r.random() < 0.7 else r.choice([8, 9, 10, 11, 12])
    if fmt == 3 or max(bl, bc) > 10:
        prof = 144
    elif fmt == 2:
        prof = 122
    elif max(bl, bc) > 8:
        prof = r.choice([110, 122])
    elif fmt == 0:
        prof = r.choice([100, 110, 122])
    else:
        prof = r.choice([77, 77, 88, 100, 100, 110, 122])
    if fmt == 3 and prof != 144:
        prof = 144
    w = r.choice([64, 80, 96, 100, 112, 176, 48, 36])
    h = r.choice([48, 64, 76, 80, 144, 32, 18])
    if fmt in (1, 2, 0):
        w += w % 2
    if fmt == 1 or fmt == 0:
        h += h % 2
    s.update(ProfileIDC=prof, LevelIDC=r.choice([30, 40, 51]), YUVFormat=fmt,
             BitDepthLuma=bl, BitDepthChroma=bc, SourceWidth=w, SourceHeight=h)

    # GOP structure.
    gop = r.random()
    nframes = r.randint(2, 6)
    s['FramesToBeEncoded'] = nframes
    if gop < 0.3:
        s['NumberBFrames'] = 0
        s['FrameSkip'] = r.choice([0, 0, 0, 1])
    else:
        nb = r.randint(1, 4)
        s['NumberBFrames'] = nb
        s['FrameSkip'] = nb
        if r.random() < 0.5:
            s['BReferencePictures'] = 1
        pc = r.choice([0, 0, 1, 2, 3])
        if pc:
            s['PyramidCoding'] = pc
            if pc == 3:
                s['ExplicitPyramidFormat'] = explicit_pyramid(r, nb)
            if r.random() < 0.4:
                s['PyramidRefReorder'] = 1
            if r.random() < 0.4:
                s['PocMemoryManagement'] = 1
        s['DirectModeType'] = r.choice([0, 1])
        if r.random() < 0.3:
            s['BList0References'] = r.randint(0, 4)
            s['BList1References'] = r.randint(0, 2)
        if r.random() < 0.2:
            s['DisableBSkipRDO'] = 1
    s['NumberReferenceFrames'] = r.choice([1, 1, 2, 2, 3, 4, 5, 8, 16])
    if s.get('DirectModeType') == 0 and s['NumberReferenceFrames'] < 2:
        s['NumberReferenceFrames'] = 2
    if r.random() < 0.2:
        s['PList0References'] = r.randint(0, 4)
    s['IntraPeriod'] = r.choice([0, 0, 0, 2, 3])
    if s['IntraPeriod'] and r.random() < 0.5:
        s['IDRIntraEnable'] = 1
    if r.random() < 0.15:
        s['NumberOfFrameInSecondIGOP'] = r.randint(1, 3)
    skip = s['FrameSkip']
    if r.random() < 0.15 and skip:
        # A last anchor inside the last regular gap.
        s['LastFrameNumber'] = (nframes - 1) * (skip + 1) - r.randint(0, skip)
    s['PicOrderCntType'] = r.choice([0, 0, 1, 2]) if s['NumberBFrames'] == 0 else r.choice([0, 0, 1])
    if r.random() < 0.3:
        s['Log2MaxFrameNum'] = r.choice([4, 5, 8])

    # Quantisation.
    if r.random() < 0.1:
        qi = qp = qb = 0
    else:
        qi, qp, qb = (r.randint(0, 51) for _ in range(3))
    s.update(QPISlice=qi, QPPSlice=qp, QPBSlice=qb)
    if r.random() < 0.3:
        s['ChromaQPOffset'] = r.randint(-12, 12)
    if r.random() < 0.2:
        s['CbQPOffset'] = r.randint(-12, 12)
        s['CrQPOffset'] = r.randint(-12, 12)
    if prof == 144 and r.random() < 0.3:
        s['QPPrimeYZeroTransformBypassFlag'] = 1
        if r.random() < 0.7:
            s.update(QPISlice=0, QPPSlice=0, QPBSlice=0)
    if prof >= 100:
        s['Transform8x8Mode'] = r.choice([0, 1, 1, 2])
        if r.random() < 0.3:
            sm = r.randint(1, 3)
            s['ScalingMatrixPresentFlag'] = sm
            s['QmatrixFile'] = os.path.join(QM, r.choice(['all_lists.cfg', 'all_lists.cfg', 'zeros.cfg', 'missing.cfg']))
            for i in range(8):
                s['ScalingListPresentFlag%d' % i] = r.randint(0, 3)
    if r.random() < 0.2:
        s['AdaptiveRounding'] = 1
        s['AdaptRndPeriod'] = r.choice([1, 4, 16])
        s['AdaptRndChroma'] = r.randint(0, 1)

    # Decision and motion search.
    s['RDOptimization'] = r.choice([0, 1, 2] if prof < 100 else [0, 1])
    if r.random() < 0.3:
        s['EarlySkipEnable'] = 1
    if r.random() < 0.3:
        s['SelectiveIntraEnable'] = 1
    for k in ('16x16', '16x8', '8x16', '8x8', '8x4', '4x8', '4x4'):
        if r.random() < 0.15:
            s['InterSearch' + k] = 0
    s['SearchRange'] = r.choice([0, 1, 4, 8, 16, 32])
    s['RestrictSearchRange'] = r.randint(0, 2)
    s['UseHadamard'] = r.randint(0, 2)
    if r.random() < 0.2:
        s['DisableSubpelME'] = 1
    if r.random() < 0.3:
        s['BiPredMotionEstimation'] = 1
        s['BiPredMERefinements'] = r.randint(0, 4)
        s['BiPredMESearchRange'] = r.choice([x for x in (0, 2, 4, 8, 16) if x <= s['SearchRange']])
        s['BiPredMESubPel'] = r.randint(0, 2)
    if s['SearchRange'] < 16 and 'BiPredMESearchRange' not in s:
        s['BiPredMESearchRange'] = s['SearchRange']
    if r.random() < 0.2:
        s['SkipIntraInInterSlices'] = 1
    if r.random() < 0.2:
        s['UseConstrainedIntraPred'] = 1
    if r.random() < 0.15:
        s['MbLineIntraUpdate'] = 1
    if r.random() < 0.2:
        s['RestrictRefFrames'] = 1
    if r.random() < 0.1:
        s['EnableIPCM'] = 1

    # Slices, partitions, loop filter.
    sm = r.choice([0, 0, 1, 2, 3])
    if sm:
        s['SliceMode'] = sm
        s['SliceArgument'] = {1: r.randint(1, 30), 2: r.randint(100, 600), 3: r.randint(1, 3)}[sm]
    if prof == 88 and r.random() < 0.5:
        s['PartitionMode'] = 1
    if r.random() < 0.4:
        s['LoopFilterParametersFlag'] = 1
        s['LoopFilterDisable'] = r.randint(0, 2)
        s['LoopFilterAlphaC0Offset'] = r.randint(-6, 6)
        s['LoopFilterBetaOffset'] = r.randint(-6, 6)
    return s


def source_frames(s):
    n = s['FramesToBeEncoded']
    skip = s['FrameSkip']
    need = (n - 1) * (skip + 1) + 1
    if 'NumberOfFrameInSecondIGOP' in s:
        need += int(s['NumberOfFrameInSecondIGOP']) * (skip + 1) + 1
    if 'LastFrameNumber' in s:
        need = max(need, int(s['LastFrameNumber']) + 1)
    return need + 2


def ffmpeg_pix_fmt(s):
    fmt, bl, bc = s['YUVFormat'], s['BitDepthLuma'], s['BitDepthChroma']
    if fmt in (0, 3) or bl != bc or bl == 11 or s.get('PartitionMode') or s['ProfileIDC'] == 144:
        return None
    base = {1: 'yuv420p', 2: 'yuv422p'}[fmt]
    return base if bl == 8 else '%s%dle' % (base, bl)


def settings_line(s):
    return ' '.join('%s=%s' % kv for kv in s.items())


def run(cmd, cwd, timeout=300):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')
    except subprocess.TimeoutExpired:
        return 124, '', 'timeout'


def one(job):
    idx, s, asan, keep = job
    d = tempfile.mkdtemp(prefix='sweep.')
    try:
        return idx, check(d, s, asan)
    finally:
        if keep:
            pass
        shutil.rmtree(d, ignore_errors=True)


def check(d, s, asan):
    bdir = ASAN if asan else BUILD
    brovan = os.path.join(bdir, 's1', 'brovan')
    trelis = os.path.join(bdir, 's1', 'trelis')
    chroma = {0: '400', 1: '420', 2: '422', 3: '444'}[s['YUVFormat']]
    # Samples must fit the smaller depth (brovan takes the file's values as they are); the file
    # holds two bytes a sample when either depth is above 8.
    bits = min(s['BitDepthLuma'], s['BitDepthChroma'])
    wide = max(s['BitDepthLuma'], s['BitDepthChroma']) > 8
    st, out, err = run([os.path.join(BUILD, 'tools', 'clipgen'), '-o', 'clip.yuv', '-w', str(s['SourceWidth']),
                        '-h', str(s['SourceHeight']), '-n', str(source_frames(s)), '-c', chroma,
                        '-b', str(bits), '-s', '3'], d)
    if st:
        return ('clipgen', st, err[-500:])
    if wide and bits == 8:
        data = open(os.path.join(d, 'clip.yuv'), 'rb').read()
        open(os.path.join(d, 'clip.yuv'), 'wb').write(bytes(b for v in data for b in (v, 0)))
    args = [brovan, '-d', CFG, '-p', 'InputFile=clip.yuv', '-p', 'OutputFile=s.264', '-p', 'ReconFile=rec.yuv']
    for k, v in s.items():
        args += ['-p', '%s=%s' % (k, v)]
    st, out, err = run(args, d)
    if st != 0:
        bad = ('Sanitizer' in err or 'runtime error' in err or 'Assertion' in err or 'assert' in err.lower())
        if st in CLEAN_REFUSALS and not bad:
            return ('refused', st, err.strip().splitlines()[-1] if err.strip() else '')
        return ('brovan', st, err[-1500:])
    if 'Sanitizer' in err or 'runtime error' in err:
        return ('brovan-sanitizer', st, err[-1500:])
    if not os.path.exists(os.path.join(d, 'rec.yuv')) or os.path.getsize(os.path.join(d, 'rec.yuv')) == 0:
        return ('no-recon', 0, '')
    res = []
    st, out, err = run([trelis, '-i', 's.264', '-o', 't.yuv', '-r', 'rec.yuv'], d)
    if st != 0 or 'Sanitizer' in err or 'runtime error' in err:
        res.append('trelis status %d: %s' % (st, err[-600:]))
    elif run(['cmp', 't.yuv', 'rec.yuv'], d)[0]:
        res.append('trelis-cmp ' + run(['cmp', 't.yuv', 'rec.yuv'], d)[1][:200])
    pf = ffmpeg_pix_fmt(s)
    if pf:
        st, out, err = run(['ffmpeg', '-nostdin', '-y', '-v', 'error', '-xerror', '-err_detect', 'explode',
                            '-i', 's.264', '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', pf, 'f.yuv'], d)
        if st:
            res.append('ffmpeg status %d: %s' % (st, err[-400:]))
        elif run(['cmp', 'f.yuv', 'rec.yuv'], d)[0]:
            res.append('ffmpeg-cmp ' + run(['cmp', 'f.yuv', 'rec.yuv'], d)[1][:200])
        else:
            res.append('ffmpeg ok')
    # trelis holds a fixed number of slices a picture: a stream beyond it is a limit, not a fault.
    if res and 'maximum number of supported slices exceeded' in res[0] and res[1:] in ([], ['ffmpeg ok']):
        return ('slice-limit', 0, res[0])
    if any(not x.startswith('ffmpeg ok') for x in res):
        return ('decode', 1, ' | '.join(res))
    return ('ok', 0, 'ffmpeg' if pf else 'trelis only')


def normalise(s):
    s = dict(s)
    for k in ('SourceWidth', 'SourceHeight', 'YUVFormat', 'BitDepthLuma', 'BitDepthChroma', 'ProfileIDC',
              'FramesToBeEncoded', 'FrameSkip'):
        s[k] = int(s.get(k, {'SourceWidth': 64, 'SourceHeight': 48, 'YUVFormat': 1, 'BitDepthLuma': 8,
                             'BitDepthChroma': 8, 'ProfileIDC': 77, 'FramesToBeEncoded': 3,
                             'FrameSkip': 0}[k]))
    s.setdefault('IntraPeriod', 0)
    return s


def signature(res):
    kind, st, msg = res
    if kind == 'decode':
        return kind + ':' + ' | '.join(x.split(' ')[0] for x in msg.split(' | '))
    return '%s:%d' % (kind, st)


def reduce_cfg(s, asan):
    d = tempfile.mkdtemp(prefix='sweep.')
    want = signature(check(d, normalise(s), asan))
    print('failure:', want)
    changed = True
    while changed:
        changed = False
        for k in list(s):
            if k in ('ProfileIDC', 'YUVFormat'):
                continue
            t = dict(s)
            del t[k]
            if signature(check(d, normalise(t), asan)) == want:
                s = t
                changed = True
        # Smaller values of the counts that matter.
        for k, lo in (('FramesToBeEncoded', 2), ('SourceWidth', 16), ('SourceHeight', 16),
                      ('NumberReferenceFrames', 1)):
            while k in s and int(s[k]) > lo:
                t = dict(s)
                t[k] = int(s[k]) - (16 if k.startswith('Source') else 1)
                if int(t[k]) < lo or signature(check(d, normalise(t), asan)) != want:
                    break
                s = t
                changed = True
    print(' '.join('%s=%s' % kv for kv in s.items()))
    shutil.rmtree(d, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=50)
    ap.add_argument('-s', type=int, default=1)
    ap.add_argument('-j', type=int, default=6)
    ap.add_argument('--asan-share', type=float, default=0.0)
    ap.add_argument('--print', action='store_true')
    ap.add_argument('--only', type=int, default=-1, help='run only configuration N of the draw')
    ap.add_argument('--cfg', help='check this one configuration (Key=Value ...) and print the result')
    ap.add_argument('--asan', action='store_true')
    ap.add_argument('--reduce', action='store_true', help='with --cfg: drop keys while it still fails alike')
    a = ap.parse_args()
    if a.cfg and a.reduce:
        return reduce_cfg(dict(kv.split('=', 1) for kv in a.cfg.split()), a.asan)
    if a.cfg:
        s = dict(kv.split('=', 1) for kv in a.cfg.split())
        for k in ('SourceWidth', 'SourceHeight', 'YUVFormat', 'BitDepthLuma', 'BitDepthChroma', 'ProfileIDC',
                  'FramesToBeEncoded', 'FrameSkip'):
            s[k] = int(s.get(k, {'SourceWidth': 64, 'SourceHeight': 48, 'YUVFormat': 1, 'BitDepthLuma': 8,
                                 'BitDepthChroma': 8, 'ProfileIDC': 77, 'FramesToBeEncoded': 3,
                                 'FrameSkip': 0}[k]))
        s.setdefault('IntraPeriod', 0)
        d = tempfile.mkdtemp(prefix='sweep.')
        print(check(d, s, a.asan), d)
        return 0
    r = random.Random(a.s)
    jobs = []
    for i in range(a.n):
        s = draw(r)
        asan = r.random() < a.asan_share
        if a.only in (-1, i):
            jobs.append((i, s, asan, None))
    if a.print:
        for i, s, asan, _ in jobs:
            print(i, settings_line(s))
        return 0
    bad = 0
    counts = {}
    with multiprocessing.Pool(a.j) as pool:
        for idx, (kind, st, msg) in pool.imap_unordered(one, jobs):
            counts[kind] = counts.get(kind, 0) + 1
            s = jobs[[j[0] for j in jobs].index(idx)][1]
            if kind in ('ok', 'slice-limit'):
                continue
            if kind == 'refused':
                print('REFUSED %d (%d): %s :: %s' % (idx, st, msg, settings_line(s)), flush=True)
                continue
            bad += 1
            print('FAIL %d %s status %d%s\n  %s\n  %s' % (idx, kind, st, ' (asan)' if jobs[[j[0] for j in jobs].index(idx)][2] else '',
                                                     settings_line(s), msg.replace('\n', '\n  ')), flush=True)
    print(counts)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
