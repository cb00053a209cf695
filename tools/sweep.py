#!/usr/bin/env python3
"""Randomised sweeps of brovan.

Draws random but valid combinations of configuration keys, codes a tiny clip with brovan and
checks that the stream decodes in both trelis builds (and in ffmpeg where it is an oracle) to
exactly brovan's reconstruction.

  tools/sweep.py [-n RUNS] [-s SEED] [-j JOBS] [--family F] [--asan-share F]
                 [--where 'K K=V ...'] [--print] [--only N] [--cfg 'K=V ...' [--reduce]]

--where keeps drawing until RUNS configurations have those keys (focused sweeps, e.g.
--where 'MbInterlace RateControlEnable').

Family cavlc: P/B coding with CAVLC (GOP shapes, decisions, searches, formats at 8 to 12
bits). Family mixed: those together with interlace (field pairs, adaptive frame/field, MBAFF),
weighted prediction, the RD picture decision, rate control, the fast motion search, SP
pictures, slice groups, random intra refresh, RTP output and CABAC, on progressive,
interlaced (woven), fading, flashing and scene-cut sources. In the mixed family the
reconstruction must also hold every coded picture in source order, and a lossless coding must
reproduce the source.

Families that aim at one subject each: formats (either brovan build, every chroma format at 8
to 12 bits, luma and chroma depths apart; profile 166 decodes in the trelis of its own build),
gops (explicit GOPs with intra pictures, intra periods and IDR pictures), second-gop (a second
intra GOP and a shorter last gap under field coding, MBAFF and frames), direct (the adaptive
transform size with and without direct_8x8_inference, temporal and spatial direct) and
interlace (field pairs, the adaptive frame/field choice and MBAFF checked against ffmpeg).
Family all draws each configuration from one of them by weight; the summary counts the
results of each family.

With --print the drawn configurations are only listed (one line each, brovan -p settings; keys
starting with "_" describe the source, the slice group file, the brovan build and the family),
so that a failing one can be
replayed by hand with --cfg.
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


def explicit_pyramid(r, skip, intra=False):
    """An ExplicitPyramidFormat of SKIP pictures, each B (mostly) or P, and I now and then."""
    order = list(range(skip))
    r.shuffle(order)
    text = ''
    for d in order:
        t = r.choice('bbbpi' if intra else 'bbbp')
        text += '%s%d%s%d' % (t, d, r.choice('re'), r.randint(20, 40))
    return text


# Family cavlc: P/B coding with CAVLC, one step after the other.

def cavlc_format(r, s):
    """Chroma format, bit depths, profile and picture size."""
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


def cavlc_gop(r, s):
    """Picture count, B pictures and pyramids, references, intra periods, order counts."""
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


def cavlc_quantisation(r, s):
    """QPs, chroma offsets, lossless coding, transform size, scaling matrices, rounding."""
    prof = s['ProfileIDC']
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


def cavlc_search(r, s):
    """Mode decision, partitions searched, motion search and intra options."""
    s['RDOptimization'] = r.choice([0, 1, 2] if s['ProfileIDC'] < 100 else [0, 1])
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


def cavlc_slices(r, s):
    """Slice modes, data partitions and the loop filter."""
    sm = r.choice([0, 0, 1, 2, 3])
    if sm:
        s['SliceMode'] = sm
        s['SliceArgument'] = {1: r.randint(1, 30), 2: r.randint(100, 600), 3: r.randint(1, 3)}[sm]
    if s['ProfileIDC'] == 88 and r.random() < 0.5:
        s['PartitionMode'] = 1
    if r.random() < 0.4:
        s['LoopFilterParametersFlag'] = 1
        s['LoopFilterDisable'] = r.randint(0, 2)
        s['LoopFilterAlphaC0Offset'] = r.randint(-6, 6)
        s['LoopFilterBetaOffset'] = r.randint(-6, 6)


def draw(r):
    """One configuration of the cavlc family: Key -> Value."""
    s = {}
    for step in (cavlc_format, cavlc_gop, cavlc_quantisation, cavlc_search, cavlc_slices):
        step(r, s)
    return s


def divisors(n):
    return [d for d in range(1, n + 1) if n % d == 0]


def interlaced(s):
    return bool(int(s.get('PicInterlace', 0)) or int(s.get('MbInterlace', 0)))


# Family mixed: the features that meet, on drawn sources; the steps follow one another.

def mixed_format(r, s, force_interlace=False):
    """Profile, format, depth, interlace, source kind and picture size."""
    prof = r.choice([66, 77, 77, 77, 88, 88, 100, 100, 110, 122, 144])
    if force_interlace and prof in (66, 88, 144):
        # Interlace checked against ffmpeg: profiles that it reads whole.
        prof = {66: 77, 88: 100, 144: 122}[prof]
    if prof == 144:
        fmt = r.choice([1, 2])
    elif prof == 122:
        fmt = r.choice([1, 2, 2, 0])
    elif prof in (100, 110):
        fmt = r.choice([1, 1, 0])
    else:
        fmt = 1
    bits = 8
    if prof in (110, 122, 144) and r.random() < 0.6:
        bits = 10
    inter = r.random()
    if force_interlace:
        inter = 0.0
    pic = mbaff = 0
    if inter < 0.55 and prof != 66:
        kind = r.choice(['pic', 'pic', 'mb', 'mb', 'both'])
        if kind in ('pic', 'both'):
            pic = r.choice([1, 2, 2])
        if kind in ('mb', 'both'):
            mbaff = r.choice([1, 2, 2])
    src = r.choice(['il', 'il', 'il', 'prog', 'fade', 'fadein', 'flash', 'cut']) if (pic or mbaff) else \
        r.choice(['prog', 'prog', 'fade', 'fadein', 'flash', 'cut', 'il'])
    w = r.choice([16, 32, 48, 64, 80, 96, 112, 36, 50, 70])
    h = r.choice([32, 48, 64, 80, 96, 30, 44, 62] if (pic or mbaff) else [16, 32, 48, 64, 80, 18, 40, 58])
    longer = r.random() < 0.1
    if longer:
        # Longer runs of small pictures: frame_num and the order counts wrap.
        w, h = r.choice([16, 32, 48]), r.choice([32, 48] if (pic or mbaff) else [16, 32])
    elif r.random() < 0.08:
        w, h = r.choice([(176, 144), (180, 120), (160, 96)])  # more macroblocks a row and a picture
    w += w % 2
    h += h % 2
    if (pic or mbaff) and h % 4:
        h += 2  # the frame crop of field coding takes whole chroma field rows
    s.update(ProfileIDC=prof, LevelIDC=r.choice([30, 40, 51]), YUVFormat=fmt, BitDepthLuma=bits,
             BitDepthChroma=bits, SourceWidth=w, SourceHeight=h, _src=src)
    if pic:
        s['PicInterlace'] = pic
        if r.random() < 0.4:
            s['IntraBottom'] = 1
    if mbaff:
        s['MbInterlace'] = mbaff
    return longer


def mixed_gop(r, s, longer):
    """Picture count, B pictures and pyramids, references, intra periods, order counts."""
    prof, il = s['ProfileIDC'], interlaced(s)
    nframes = r.randint(8, 14) if longer else r.randint(2, 5)
    s['FramesToBeEncoded'] = nframes
    if longer and r.random() < 0.5:
        s['Log2MaxFrameNum'] = 4
    if prof == 66 or r.random() < 0.35:
        s['NumberBFrames'] = 0
        s['FrameSkip'] = 0
    else:
        nb = r.randint(1, 3)
        s['NumberBFrames'] = nb
        s['FrameSkip'] = nb
        if r.random() < 0.5:
            s['BReferencePictures'] = 1
        pc = r.choice([0, 0, 0, 1, 2, 3])
        if pc:
            s['PyramidCoding'] = pc
            if pc == 3:
                s['ExplicitPyramidFormat'] = explicit_pyramid(r, nb)
            if not il:
                if r.random() < 0.3:
                    s['PyramidRefReorder'] = 1
                if r.random() < 0.3:
                    s['PocMemoryManagement'] = 1
        s['DirectModeType'] = r.choice([0, 1])
        if r.random() < 0.3:
            s['BList0References'] = r.randint(0, 3)
            s['BList1References'] = r.randint(0, 2)
    s['NumberReferenceFrames'] = r.choice([1, 1, 2, 2, 3, 4, 5])
    if s.get('DirectModeType') == 0 and s['NumberReferenceFrames'] < 2:
        s['NumberReferenceFrames'] = 2
    s['IntraPeriod'] = r.choice([0, 0, 0, 2, 3])
    if s['IntraPeriod'] and r.random() < 0.5:
        s['IDRIntraEnable'] = 1
    s['PicOrderCntType'] = r.choice([0, 0, 1, 2]) if s['NumberBFrames'] == 0 else r.choice([0, 0, 1])
    if s.get('BReferencePictures') and s.get('IDRIntraEnable'):
        s['PicOrderCntType'] = 0


def mixed_quantisation(r, s):
    """QPs with extremes now and then, chroma offsets, lossless in profile 144, transform size."""
    prof, bits = s['ProfileIDC'], s['BitDepthLuma']
    lo = -6 * (bits - 8)
    q = r.random()
    if q < 0.1:
        qi = qp = qb = lo
    elif q < 0.2:
        qi = qp = qb = 51
    else:
        qi, qp, qb = (r.randint(lo, 51) for _ in range(3))
    s.update(QPISlice=qi, QPPSlice=qp, QPBSlice=qb)
    if r.random() < 0.2:
        s['ChromaQPOffset'] = r.randint(-12, 12)
    if prof >= 100 and r.random() < 0.2:
        s['CbQPOffset'] = r.randint(-12, 12)
        s['CrQPOffset'] = r.randint(-12, 12)
    if prof == 144 and r.random() < 0.5:
        s['QPPrimeYZeroTransformBypassFlag'] = 1
        if r.random() < 0.7:
            s.update(QPISlice=lo, QPPSlice=lo, QPBSlice=lo)
    if prof >= 100:
        s['Transform8x8Mode'] = r.choice([0, 1, 1, 2])
    if r.random() < 0.15:
        s['AdaptiveRounding'] = 1
        s['AdaptRndPeriod'] = r.choice([1, 4, 16])


def mixed_entropy(r, s):
    if s['ProfileIDC'] in (77, 100, 110, 122, 144) and r.random() < 0.6:
        s['SymbolMode'] = 1
        s['ContextInitMethod'] = r.randint(0, 1)
        s['FixedModelNumber'] = r.randint(0, 2)


def mixed_search(r, s):
    """Mode decision, motion search and intra options."""
    prof = s['ProfileIDC']
    s['RDOptimization'] = r.choice([0, 1, 1, 2] if prof < 100 else [0, 1, 1])
    if s.get('MbInterlace') and s['RDOptimization'] == 0:
        s['RDOptimization'] = 1
    if r.random() < 0.3:
        s['UseFME'] = 1
    s['SearchRange'] = r.choice([1, 2, 4, 8, 16])
    s['BiPredMESearchRange'] = min(s['SearchRange'], r.choice([2, 4, 8]))
    s['UseHadamard'] = r.choice([0, 1] if s.get('UseFME') else [0, 1, 2])
    if s['NumberBFrames'] and r.random() < 0.3:
        s['BiPredMotionEstimation'] = 1
        s['BiPredMERefinements'] = r.randint(0, 3)
        s['BiPredMESubPel'] = r.randint(0, 2)
    if r.random() < 0.15:
        s['DisableSubpelME'] = 1
    if r.random() < 0.2:
        s['EarlySkipEnable'] = 1
    if r.random() < 0.2:
        s['SelectiveIntraEnable'] = 1
    if r.random() < 0.25:
        s['UseConstrainedIntraPred'] = 1
    if r.random() < 0.1:
        s['MbLineIntraUpdate'] = 1
    if r.random() < 0.1:
        s['EnableIPCM'] = 1
    if r.random() < 0.2:
        s['RandomIntraMBRefresh'] = r.randint(1, 12)


def mixed_weights(r, s):
    """Weighted prediction (the keys are refused with MBAFF; a few are let through) and the RD
    picture decision."""
    prof, mbaff = s['ProfileIDC'], s.get('MbInterlace', 0)
    if prof != 66 and (not mbaff or r.random() < 0.05) and r.random() < 0.45:
        s['WeightedPrediction'] = r.randint(0, 1)
        if s['NumberBFrames']:
            s['WeightedBiprediction'] = r.randint(0, 2)
        if r.random() < 0.5:
            s['UseWeightedReferenceME'] = 1
    if r.random() < 0.3:
        s['RDPictureDecision'] = 1
        s['RDPictureIntra'] = r.randint(0, 1)
        s['RDPSliceWeightOnly'] = r.randint(0, 1)
        s['RDBSliceWeightOnly'] = r.randint(0, 1)
        if prof != 66 and r.random() < 0.6:
            s['GenerateMultiplePPS'] = 1
            if r.random() < 0.5:
                s['UseWeightedReferenceME'] = 1


def mixed_rate_control(r, s):
    w, h, bits, il = s['SourceWidth'], s['SourceHeight'], s['BitDepthLuma'], interlaced(s)
    lo = -6 * (bits - 8)
    wmb = (w + 15) // 16
    hmb = (h + (31 if il else 15)) // (32 if il else 16) * (2 if il else 1)
    if r.random() < 0.25:
        s['RateControlEnable'] = 1
        s['Bitrate'] = int(w * h * 30 * r.choice([0.02, 0.05, 0.1, 0.3, 1.0]) * (bits / 8)) + 1000
        s['BasicUnit'] = r.choice(divisors(wmb * hmb))
        s['ChannelType'] = r.randint(0, 1)
        if r.random() < 0.3:
            s['InitialQP'] = r.randint(max(0, lo), 51)


def mixed_sp_and_groups(r, s):
    """SP pictures (extended profile, 4:2:0 8 bits), data partitions and slice groups."""
    prof = s['ProfileIDC']
    if prof == 88 and r.random() < 0.5:
        s['SPPicturePeriodicity'] = r.randint(1, 3)
        s['QPSPSlice'] = r.randint(0, 51)
        s['QPSP2Slice'] = r.randint(0, 51)
    if prof == 88 and r.random() < 0.2:
        s['PartitionMode'] = 1
    if prof in (66, 88) and r.random() < 0.5:
        t = r.randint(0, 6)
        s['slice_group_map_type'] = t
        s['num_slice_groups_minus1'] = r.randint(1, 7) if t in (0, 1, 2, 6) else 1
        s['_sgseed'] = r.randint(1, 10 ** 6)
        if t in (3, 4, 5):
            wmb, hmu = map_units(s)
            s['slice_group_change_direction_flag'] = r.randint(0, 1)
            s['slice_group_change_rate_minus1'] = r.randint(0, max(0, wmb * hmu - 1))


def mixed_slices(r, s):
    """Slice modes, RTP output and the loop filter."""
    sm = r.choice([0, 0, 1, 2])
    if sm == 2 and s.get('MbInterlace') and r.random() < 0.8:
        sm = 1  # refused with MBAFF (a few are left to show the refusal)
    if sm:
        s['SliceMode'] = sm
        s['SliceArgument'] = {1: r.randint(1, 20), 2: r.randint(60, 600)}[sm]
    if r.random() < 0.2:
        s['OutFileMode'] = 1
    if r.random() < 0.3:
        s['LoopFilterParametersFlag'] = 1
        s['LoopFilterDisable'] = r.randint(0, 2)
        s['LoopFilterAlphaC0Offset'] = r.randint(-6, 6)
        s['LoopFilterBetaOffset'] = r.randint(-6, 6)


def mixed_extras(r, s):
    """Now and then: open GOPs, QP changes, repeated PPS, stored B QP offsets, fewer P references."""
    lo = -6 * (s['BitDepthLuma'] - 8)
    if not s.get('PicInterlace') and s['IntraPeriod'] and r.random() < 0.2:
        s['EnableOpenGOP'] = 1
    if r.random() < 0.05:
        s['ChangeQPStart'] = r.randint(1, 6)
        for k in ('ChangeQPI', 'ChangeQPP', 'ChangeQPB'):
            s[k] = r.randint(lo, 51)
    if r.random() < 0.05:
        s['ResendPPS'] = 1
    if s.get('BReferencePictures') and r.random() < 0.2:
        s['BRefPicQPOffset'] = r.randint(-5, 5)
    if r.random() < 0.1:
        s['PList0References'] = r.randint(1, s['NumberReferenceFrames'])


def draw_mixed(r, force_interlace=False):
    """One configuration of the features that meet in the mixed family."""
    s = {}
    longer = mixed_format(r, s, force_interlace)
    mixed_gop(r, s, longer)
    for step in (mixed_quantisation, mixed_entropy, mixed_search, mixed_weights, mixed_rate_control,
                 mixed_sp_and_groups, mixed_slices, mixed_extras):
        step(r, s)
    return s


# The families that aim at one subject each. They reuse the steps above for what they leave to
# chance.

def draw_formats(r):
    """Either brovan build, every chroma format at 8 to 12 bits, luma and chroma depths apart."""
    s = {'_build': r.choice(['s1', 's2_one_mode'])}
    fmt = r.choice([0, 1, 2, 3, 3])
    bl = r.choice([8, 9, 10, 11, 12])
    bc = bl if fmt == 0 or r.random() < 0.6 else r.choice([8, 9, 10, 11, 12])
    if fmt == 3:
        # Profile 166 (the extra planes coded like luma) takes equal depths; 144 any.
        prof = r.choice([144, 166]) if bl == bc else 144
    elif max(bl, bc) > 10:
        prof = 144
    elif fmt == 2 or (fmt == 0 and r.random() < 0.5):
        prof = 122
    elif max(bl, bc) > 8:
        prof = r.choice([110, 122])
    else:
        prof = r.choice([100, 110, 122, 144])
    w = r.choice([16, 32, 48, 64, 80, 36, 50])
    h = r.choice([16, 32, 48, 18, 40])
    if fmt in (0, 1, 2):
        w += w % 2
    if fmt in (0, 1):
        h += h % 2
    s.update(ProfileIDC=prof, LevelIDC=40, YUVFormat=fmt, BitDepthLuma=bl, BitDepthChroma=bc,
             SourceWidth=w, SourceHeight=h)
    cavlc_gop(r, s)
    s['FramesToBeEncoded'] = min(s['FramesToBeEncoded'], 4)
    s.pop('LastFrameNumber', None)
    cavlc_quantisation(r, s)
    cavlc_search(r, s)
    cavlc_slices(r, s)
    if r.random() < 0.5:
        s['SymbolMode'] = 1
        s['ContextInitMethod'] = r.randint(0, 1)
        s['FixedModelNumber'] = r.randint(0, 2)
    return s


def draw_gops(r):
    """Explicit GOPs (intra and inter pictures in the gap, their own QPs) with intra periods and
    periodic IDR pictures."""
    s = {}
    cavlc_format(r, s)
    if s['ProfileIDC'] == 144:
        s.update(ProfileIDC=100, YUVFormat=1, BitDepthLuma=8, BitDepthChroma=8)
    s['SourceWidth'], s['SourceHeight'] = r.choice([(32, 32), (48, 32), (64, 48), (80, 64)])
    nb = r.randint(1, 4)
    s.update(FramesToBeEncoded=r.randint(2, 5), NumberBFrames=nb, FrameSkip=nb, PyramidCoding=3,
             ExplicitPyramidFormat=explicit_pyramid(r, nb, intra=True))
    s['IntraPeriod'] = r.choice([0, 1, 2, 3])
    if r.random() < 0.6:
        s['IDRIntraEnable'] = 1
    if r.random() < 0.4:
        s['BReferencePictures'] = 1
    s['NumberReferenceFrames'] = r.choice([1, 2, 3, 5])
    s['DirectModeType'] = r.choice([0, 1])
    if s['DirectModeType'] == 0:
        s['NumberReferenceFrames'] = max(2, s['NumberReferenceFrames'])
    # Stored B pictures with IDR pictures take order counts of type 0.
    s['PicOrderCntType'] = 0 if s.get('IDRIntraEnable') else r.choice([0, 0, 1])
    for k, p in (('PyramidRefReorder', 0.3), ('PocMemoryManagement', 0.3)):
        if r.random() < p:
            s[k] = 1
    if r.random() < 0.3:
        s['LastFrameNumber'] = (s['FramesToBeEncoded'] - 1) * (nb + 1)
    qi, qp, qb = (r.randint(10, 45) for _ in range(3))
    s.update(QPISlice=qi, QPPSlice=qp, QPBSlice=qb)
    if s['ProfileIDC'] >= 100:
        s['Transform8x8Mode'] = r.choice([0, 1, 2])
    if s['ProfileIDC'] != 88 and r.random() < 0.5:
        s['SymbolMode'] = 1
    cavlc_search(r, s)
    return s


def draw_second_gop(r):
    """A second intra GOP and a shorter last gap under field pairs, the adaptive frame/field
    choice and MBAFF (and frames, for comparison), with a later first frame, B pictures, slices
    and rate control."""
    s = {}
    mode = r.choice(['pic', 'pic', 'mb', 'frame'])
    prof = r.choice([77, 100, 100])
    s.update(ProfileIDC=prof, LevelIDC=30, YUVFormat=1, BitDepthLuma=8, BitDepthChroma=8,
             SourceWidth=r.choice([32, 48, 64]), SourceHeight=r.choice([32, 48, 64]), _src='il')
    if mode == 'pic':
        s['PicInterlace'] = r.choice([1, 2])
        if r.random() < 0.4:
            s['IntraBottom'] = 1
    elif mode == 'mb':
        s['MbInterlace'] = r.choice([1, 2])
    nb = r.choice([0, 0, 1, 2])
    skip = r.choice([nb, nb, nb + 1, 3]) if nb else r.choice([0, 0, 1])
    skip = max(skip, nb)
    s.update(NumberBFrames=nb, FrameSkip=skip, FramesToBeEncoded=r.randint(2, 4),
             NumberOfFrameInSecondIGOP=r.randint(1, 3), NumberReferenceFrames=r.choice([1, 2, 3, 4]))
    if nb:
        s['DirectModeType'] = r.choice([0, 1])
        if s['DirectModeType'] == 0:
            s['NumberReferenceFrames'] = max(2, s['NumberReferenceFrames'])
        if r.random() < 0.4:
            s['BReferencePictures'] = 1
        if r.random() < 0.3:
            s['PyramidCoding'] = r.choice([1, 2])
    if skip and r.random() < 0.5:
        # A last anchor inside the last regular gap.
        s['LastFrameNumber'] = (s['FramesToBeEncoded'] - 1) * (skip + 1) - r.randint(0, skip)
    if r.random() < 0.4:
        s['StartFrame'] = r.randint(1, 7)
    if r.random() < 0.3:
        s['IntraPeriod'] = r.choice([2, 3])
        if r.random() < 0.5:
            s['IDRIntraEnable'] = 1
    s['QPISlice'], s['QPPSlice'], s['QPBSlice'] = (r.randint(18, 36) for _ in range(3))
    if r.random() < 0.5:
        s['SymbolMode'] = 1
    if prof >= 100:
        s['Transform8x8Mode'] = 0 if s.get('SymbolMode') else r.choice([0, 1])
    if r.random() < 0.5:
        s['SliceMode'] = 1
        s['SliceArgument'] = r.randint(2, 12)
    if r.random() < 0.4:
        w, h = s['SourceWidth'], s['SourceHeight']
        s.update(RateControlEnable=1, Bitrate=int(w * h * 30 * r.choice([0.05, 0.2, 1.0])) + 1000,
                 BasicUnit=r.choice(divisors((w // 16) * ((h + 31) // 32 * 2))))
    s['RDOptimization'] = 1 if mode == 'mb' else r.choice([0, 1])
    s['SearchRange'] = r.choice([2, 4, 8])
    s['BiPredMESearchRange'] = s['SearchRange']
    return s


def draw_direct(r):
    """The adaptive transform size (Transform8x8Mode 2) with and without direct_8x8_inference
    (DirectInferenceFlag; 0 only below level 3), in temporal and spatial direct mode."""
    s = {}
    inference = r.randint(0, 1)
    prof = r.choice([100, 110, 122])
    fmt = r.choice([1, 1, 0, 2]) if prof == 122 else r.choice([1, 1, 0])
    bits = r.choice([8, 8, 10]) if prof != 100 else 8
    s.update(ProfileIDC=prof, LevelIDC=r.choice([21, 22]) if not inference else r.choice([30, 40]),
             YUVFormat=fmt, BitDepthLuma=bits, BitDepthChroma=bits,
             SourceWidth=r.choice([32, 48, 64]), SourceHeight=r.choice([32, 48]),
             Transform8x8Mode=r.choice([2, 2, 1]), DirectInferenceFlag=inference,
             DirectModeType=r.randint(0, 1))
    nb = r.randint(1, 3)
    s.update(NumberBFrames=nb, FrameSkip=nb, FramesToBeEncoded=r.randint(2, 4),
             NumberReferenceFrames=r.choice([2, 3, 4]))
    if r.random() < 0.5:
        s['BReferencePictures'] = 1
    if r.random() < 0.3:
        s['PyramidCoding'] = r.choice([1, 2])
    s['QPISlice'], s['QPPSlice'], s['QPBSlice'] = (r.randint(8, 40) for _ in range(3))
    if r.random() < 0.4:
        s['SymbolMode'] = 1
    if r.random() < 0.3:
        s['DisableBSkipRDO'] = 1
    s['RDOptimization'] = r.choice([0, 1])
    s['SearchRange'] = r.choice([2, 4, 8])
    s['BiPredMESearchRange'] = s['SearchRange']
    if r.random() < 0.3:
        s['BiPredMotionEstimation'] = 1
    for k in ('8x8', '8x4', '4x8', '4x4'):
        if r.random() < 0.1:
            s['InterSearch' + k] = 0
    return s


def draw_interlace(r):
    """The mixed family under field pairs, the adaptive frame/field choice or MBAFF, in what
    ffmpeg reads (no RTP, mostly no CABAC with the 8x8 transform), for the comparison with it."""
    s = draw_mixed(r, force_interlace=True)
    s.pop('OutFileMode', None)
    if s.get('SymbolMode') and s.get('Transform8x8Mode') and r.random() < 0.8:
        s['Transform8x8Mode'] = 0
    return s


FAMILIES = {
    'cavlc': (draw, 1),
    'mixed': (draw_mixed, 1),
    'formats': (draw_formats, 2),
    'gops': (draw_gops, 1.5),
    'second-gop': (draw_second_gop, 1.5),
    'direct': (draw_direct, 1.5),
    'interlace': (draw_interlace, 2),
}


def draw_family(r, family):
    """(family, configuration) of a draw; family 'all' first draws the family by its weight."""
    if family == 'all':
        names = sorted(FAMILIES)
        family = r.choices(names, weights=[FAMILIES[n][1] for n in names])[0]
    s = FAMILIES[family][0](r)
    if family not in ('cavlc', 'mixed'):
        s['_family'] = family
    return family, s


def map_units(s):
    """Picture width in macroblocks and height in slice-group map units."""
    il = int(s.get('PicInterlace', 0)) or int(s.get('MbInterlace', 0))
    wmb = (int(s['SourceWidth']) + 15) // 16
    unit = 32 if il else 16
    hmb = (int(s['SourceHeight']) + unit - 1) // unit * unit // 16
    return wmb, hmb // 2 if il else hmb


def slice_group_file(s):
    """The slice group configuration file of map types 0, 2 and 6 (drawn from _sgseed)."""
    t = int(s.get('slice_group_map_type', 0))
    n = int(s.get('num_slice_groups_minus1', 0))
    wmb, hmu = map_units(s)
    total = wmb * hmu
    r = random.Random(int(s.get('_sgseed', 1)))
    if t == 0:
        return ''.join('%d\n' % r.randint(0, max(0, min(total - 1, 2 * wmb))) for _ in range(n + 1))
    if t == 2:
        lines = ''
        for _ in range(n):
            x0 = r.randint(0, wmb - 1)
            x1 = r.randint(x0, wmb - 1)
            y0 = r.randint(0, hmu - 1)
            y1 = r.randint(y0, hmu - 1)
            lines += '%d\n%d\n' % (y0 * wmb + x0, y1 * wmb + x1)
        return lines
    if t == 6:
        return ''.join('%d\n' % r.randint(0, n) for _ in range(total))
    return ''


def make_source(d, s):
    """clip.yuv for the drawn source kind; None or an error text."""
    chroma = {0: '400', 1: '420', 2: '422', 3: '444'}[int(s['YUVFormat'])]
    bits = int(s['BitDepthLuma'])
    w, h = int(s['SourceWidth']), int(s['SourceHeight'])
    n = source_frames(s)
    kind = s.get('_src', 'prog')
    pf = {0: 'gray', 1: 'yuv420p', 2: 'yuv422p', 3: 'yuv444p'}[int(s['YUVFormat'])]
    if bits > 8:
        pf += '%dle' % bits
    clipgen = os.path.join(BUILD, 'tools', 'clipgen')

    def gen(name, frames, seed):
        st, out, err = run([clipgen, '-o', name, '-w', str(w), '-h', str(h), '-n', str(frames), '-c', chroma,
                            '-b', str(bits), '-s', str(seed)], d)
        return None if st == 0 else 'clipgen: ' + err[-300:]

    def filt(src, vf, dst):
        st, out, err = run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', pf, '-s',
                            '%dx%d' % (w, h), '-i', src, '-vf', vf, '-f', 'rawvideo', '-pix_fmt', pf, dst], d)
        return None if st == 0 else 'ffmpeg filter: ' + err[-300:]

    if kind == 'il':
        return gen('prog.yuv', 2 * n, 5) or filt('prog.yuv', 'tinterlace=interleave_top', 'clip.yuv')
    if kind == 'fade':
        return gen('prog.yuv', n, 5) or filt('prog.yuv', 'fade=out:0:%d' % (n + 4), 'clip.yuv')
    if kind == 'fadein':
        return gen('prog.yuv', n, 6) or filt('prog.yuv', 'fade=in:0:%d' % (n + 4), 'clip.yuv')
    if kind == 'flash':
        return gen('prog.yuv', n, 7) or filt('prog.yuv', "eq=brightness=0.3:enable='eq(n,2)+eq(n,5)'",
                                             'clip.yuv')
    if kind == 'cut':
        cut = max(1, n // 2)
        e = gen('a.yuv', cut, 8) or gen('b.yuv', n - cut, 9)
        if e:
            return e
        with open(os.path.join(d, 'clip.yuv'), 'wb') as f:
            f.write(open(os.path.join(d, 'a.yuv'), 'rb').read())
            f.write(open(os.path.join(d, 'b.yuv'), 'rb').read())
        return None
    return gen('clip.yuv', n, 3)


def frame_bytes(s):
    w, h, fmt = int(s['SourceWidth']), int(s['SourceHeight']), int(s['YUVFormat'])
    cw, ch = {0: (0, 0), 1: ((w + 1) // 2, (h + 1) // 2), 2: ((w + 1) // 2, h), 3: (w, h)}[fmt]
    size = w * h + 2 * cw * ch
    return size * (2 if max(int(s['BitDepthLuma']), int(s['BitDepthChroma'])) > 8 else 1)


def order_check(d, s):
    """The reconstruction holds every coded picture, each nearest to its own source frame."""
    # A second intra GOP, a shorter last gap and a later first frame change the picture count
    # and the source frame of each picture: the decoders' check alone holds there.
    if any(int(s.get(k, 0)) for k in ('NumberOfFrameInSecondIGOP', 'LastFrameNumber', 'StartFrame')):
        return None
    size = frame_bytes(s)
    n, nb = int(s['FramesToBeEncoded']), int(s.get('NumberBFrames', 0))
    want = n + (n - 1) * nb
    rec = open(os.path.join(d, 'rec.yuv'), 'rb').read()
    if len(rec) != want * size:
        return 'reconstruction holds %d bytes, %d pictures of %d expected' % (len(rec), want, size)
    # Coarse pictures (high QPs, rate control, an explicit GOP's own QPs) may come out nearest
    # to their reference.
    qps = [int(s.get('QPISlice', 28)), int(s.get('QPPSlice', 28)), int(s.get('QPBSlice', 30))]
    if int(s.get('SPPicturePeriodicity', 0)):
        qps.append(int(s.get('QPSPSlice', 28)))
    if int(s.get('ChangeQPStart', 0)):
        qps += [int(s.get(k, 16)) for k in ('ChangeQPI', 'ChangeQPP', 'ChangeQPB')]
    if max(qps) > 32 or \
            int(s.get('RateControlEnable', 0)) or int(s.get('PyramidCoding', 0)) == 3:
        return None
    src = open(os.path.join(d, 'clip.yuv'), 'rb').read()
    luma = int(s['SourceWidth']) * int(s['SourceHeight']) * (size // frame_bytes(dict(s, BitDepthLuma=8,
                                                                                      BitDepthChroma=8)))
    for i in range(want):
        pic = rec[i * size:i * size + luma]
        sse = {}
        for j in (i - 1, i, i + 1):
            if 0 <= j and (j + 1) * size <= len(src):
                sse[j] = sum((a - b) * (a - b) for a, b in zip(pic, src[j * size:j * size + luma]))
        best = min(sse, key=sse.get)
        # A B picture of a flat or fading clip may come out nearer to its reference than to its
        # own frame; pictures out of order miss by far more.
        if sse[i] > 1.5 * sse[best]:
            return 'reconstructed picture %d is nearer to source frame %d' % (i, best)
    return None


def lossless(s):
    # Rate control, an explicit GOP's own QPs and the RD picture decision's QP +-1 codings move
    # the QP away from the lowest.
    if not int(s.get('QPPrimeYZeroTransformBypassFlag', 0)) or int(s.get('RateControlEnable', 0)) or \
            int(s.get('PyramidCoding', 0)) == 3 or int(s.get('RDPictureDecision', 0)) or \
            int(s.get('ChangeQPStart', 0)) or int(s.get('BRefPicQPOffset', 0)) > 0:
        return False
    lo = -6 * (int(s['BitDepthLuma']) - 8)
    return all(int(s.get(k, 28)) == lo for k in ('QPISlice', 'QPPSlice', 'QPBSlice'))


def source_frames(s):
    n = s['FramesToBeEncoded']
    skip = s['FrameSkip']
    need = (n - 1) * (skip + 1) + 1
    if 'NumberOfFrameInSecondIGOP' in s:
        need += int(s['NumberOfFrameInSecondIGOP']) * (skip + 1) + 1
    if 'LastFrameNumber' in s:
        need = max(need, int(s['LastFrameNumber']) + 1)
    return need + int(s.get('StartFrame', 0)) + 2


def ffmpeg_pix_fmt(s):
    fmt, bl, bc = int(s['YUVFormat']), int(s['BitDepthLuma']), int(s['BitDepthChroma'])
    if fmt == 3 or bl != bc or bl == 11 or int(s.get('PartitionMode', 0)) or int(s['ProfileIDC']) in (144, 166):
        return None
    # ffmpeg reads no slice groups, SP pictures or RTP files, nor our CABAC with the 8x8 transform.
    if int(s.get('num_slice_groups_minus1', 0)) or int(s.get('SPPicturePeriodicity', 0)) or \
            int(s.get('OutFileMode', 0)) or \
            (int(s.get('SymbolMode', 0)) and int(s.get('Transform8x8Mode', 0))):
        return None
    if fmt == 0 and '_src' not in s:
        return None
    base = {0: 'gray', 1: 'yuv420p', 2: 'yuv422p'}[fmt]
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


def decode_trelis(d, bdir, s, out):
    """Decodes s.264 with one trelis build into OUT; (status, stderr)."""
    if int(s.get('OutFileMode', 0)) == 1:
        # trelis reads RTP packet files only through its configuration file (NAL mode 1).
        with open(os.path.join(d, 'rtp.cfg'), 'w') as f:
            f.write('s.264\n%s\nnone.yuv\n0\n1\n0\n1\n' % out)
        st, o, err = run([bdir, 'rtp.cfg'], d)
        if st == 0 and int(s['YUVFormat']) == 0:
            # Run from its configuration file trelis writes monochrome pictures with grey 4:2:0
            # chroma planes: their luma is compared.
            w, h = int(s['SourceWidth']), int(s['SourceHeight'])
            unit = 2 if int(s['BitDepthLuma']) > 8 else 1
            y, c = w * h * unit, 2 * ((w + 1) // 2) * ((h + 1) // 2) * unit
            data = open(os.path.join(d, out), 'rb').read()
            open(os.path.join(d, out), 'wb').write(b''.join(data[k:k + y] for k in range(0, len(data), y + c)))
    else:
        st, o, err = run([bdir, '-i', 's.264', '-o', out], d)
    return st, err


def ffmpeg_cmp(d, pf, loose, s=None):
    """ffmpeg's decoding against the reconstruction: None when equal, else the difference."""
    strict = ['-xerror', '-err_detect', 'explode'] if not loose else []
    # ffmpeg gives monochrome streams grey 4:2:0 chroma planes (a conversion to gray would
    # rescale the samples): its luma planes are compared.
    mono = pf.startswith('gray')
    st, out, err = run(['ffmpeg', '-nostdin', '-y', '-v', 'error'] + strict +
                       ['-i', 's.264', '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt',
                        pf.replace('gray', 'yuv420p'), 'f.yuv'], d)
    if st:
        return 'ffmpeg status %d: %s' % (st, err[-400:])
    if mono:
        w, h = int(s['SourceWidth']), int(s['SourceHeight'])
        unit = 2 if pf != 'gray' else 1
        y, c = w * h * unit, 2 * ((w + 1) // 2) * ((h + 1) // 2) * unit
        data = open(os.path.join(d, 'f.yuv'), 'rb').read()
        open(os.path.join(d, 'f.yuv'), 'wb').write(b''.join(data[k:k + y] for k in range(0, len(data), y + c)))
    c = run(['cmp', 'f.yuv', 'rec.yuv'], d)
    return ('ffmpeg-cmp ' + c[1][:200]) if c[0] else None


def ffmpeg_known_limit(s):
    """The oracle's own faults that a stream may meet, where both trelis builds agree with brovan."""
    g = lambda k: int(s.get(k, 0))
    # A B field whose co-located field is the first field of its own frame: ffmpeg reads the
    # macroblock kind from the field being decoded. It happens with stored B pictures
    # when the sliding window has taken the next anchor out before the second field (no
    # reference field follows it), that is with few reference frames for the stored B pictures.
    if g('PicInterlace') and g('NumberBFrames') and (g('BReferencePictures') or g('PyramidCoding')) and \
            int(s.get('NumberReferenceFrames', 2)) <= max(2, g('NumberBFrames') + 1):
        return 'co-located first field'
    # Implicit bi-prediction above 8 bits: ffmpeg's samples of some bi-predicted blocks come out
    # near 0 (weights of opposite signs), where brovan and trelis keep the picture.
    implicit = g('WeightedBiprediction') == 2 or (g('GenerateMultiplePPS') and g('RDPictureDecision'))
    if g('BitDepthLuma') > 8 and g('NumberBFrames') and implicit:
        return 'implicit weights above 8 bits'
    # Constrained intra prediction in adaptive MBAFF with the 8x8 transform: for the lower-left
    # 8x8 block of a top field macroblock whose left neighbour is a frame pair, the upper-left
    # reference sample p[-1,-1] lies in the top frame macroblock of that pair (field row 7 is
    # its frame row 14). Where that macroblock is inter coded the sample is not available for
    # Intra_8x8 prediction, and the reference filter takes p'[0,-1] = (3 * p[0,-1] + p[1,-1] + 2)
    # >> 2. ffmpeg filters with p[-1,-1] all the same, so that block's first column comes out
    # one off (in a vertical prediction). When those samples sit in the cropped rows below the
    # picture, only the deblocking filter carries the difference into a visible sample: the
    # unfiltered pictures still agree and only a filtered sample or two differ.
    if g('MbInterlace') == 2 and g('UseConstrainedIntraPred') and g('Transform8x8Mode'):
        return 'constrained intra 8x8 beside a frame pair'
    return None


def brovan_args(brovan, s, stream='s.264', recon='rec.yuv'):
    args = [brovan, '-d', CFG, '-p', 'InputFile=clip.yuv', '-p', 'OutputFile=' + stream, '-p', 'ReconFile=' + recon]
    if '_src' in s:
        args += ['-p', 'SliceGroupConfigFileName=sg.cfg']
    for k, v in s.items():
        if not k.startswith('_'):
            args += ['-p', '%s=%s' % (k, v)]
    return args


def field_idc2_limit(d, s, brovan, pf):
    """ffmpeg 5.1 filters field pictures with disable_deblocking_filter_idc 2 differently from
    idc 0 even where a picture is one slice, where the standard filters both alike (idc 2 differs
    only at slice edges). Where the configuration makes one slice a picture and nothing but the
    filter's header bits tell the codings apart, this is shown: the coding with idc 0 has the
    same reconstruction, and ffmpeg decodes that stream exactly. None when shown, '' where the
    configuration does not allow the showing, else why it fails."""
    g = lambda k: int(s.get(k, 0))
    if g('SliceMode') or g('num_slice_groups_minus1') or g('RateControlEnable') or g('RDPictureDecision'):
        return ''  # slice edges, or decisions that follow the header bits
    st, out, err = run(brovan_args(brovan, dict(s, LoopFilterDisable=0), 's0.264', 'rec0.yuv'), d)
    if st:
        return 'idc 0 coding status %d' % st
    if run(['cmp', 'rec0.yuv', 'rec.yuv'], d)[0]:
        return 'idc 0 reconstruction differs from idc 2 with one slice a picture'
    for f in ('s.264', 'rec.yuv'):
        os.rename(os.path.join(d, f), os.path.join(d, f + '.idc2'))
    os.rename(os.path.join(d, 's0.264'), os.path.join(d, 's.264'))
    os.rename(os.path.join(d, 'rec0.yuv'), os.path.join(d, 'rec.yuv'))
    e = ffmpeg_cmp(d, pf, False, s)
    for f in ('s.264', 'rec.yuv'):
        os.replace(os.path.join(d, f + '.idc2'), os.path.join(d, f))
    return e and 'idc 0 coding: ' + e


def check(d, s, asan):
    bdir = ASAN if asan else BUILD
    build = s.get('_build', 's1')
    brovan = os.path.join(bdir, build, 'brovan')
    mixed = '_src' in s
    if mixed:
        e = make_source(d, s)
        if e:
            return ('source', 1, e)
        if int(s.get('num_slice_groups_minus1', 0)) and int(s.get('slice_group_map_type', 0)) in (0, 2, 6):
            with open(os.path.join(d, 'sg.cfg'), 'w') as f:
                f.write(slice_group_file(s))
    else:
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
    st, out, err = run(brovan_args(brovan, s), d)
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
    # A profile-166 stream is read by the trelis of the brovan build that wrote it only.
    decoders = (build,) if int(s['ProfileIDC']) == 166 else ('s1', 's2_one_mode')
    for dec in decoders:
        st, err = decode_trelis(d, os.path.join(bdir, dec, 'trelis'), s, 't.yuv')
        if st != 0 or 'Sanitizer' in err or 'runtime error' in err:
            res.append('trelis-%s status %d: %s' % (dec, st, err[-600:]))
        elif run(['cmp', 't.yuv', 'rec.yuv'], d)[0]:
            res.append('trelis-%s-cmp %s' % (dec, run(['cmp', 't.yuv', 'rec.yuv'], d)[1][:200]))
    if mixed:
        e = order_check(d, s)
        if e:
            res.append('order ' + e)
        if lossless(s) and run(['cmp', 'rec.yuv', 'clip.yuv'], d)[1].find('differ') >= 0:
            res.append('lossless reconstruction differs from the source')
    pf = ffmpeg_pix_fmt(s)
    note = ''
    idc2 = int(s.get('PicInterlace', 0)) and int(s.get('LoopFilterParametersFlag', 0)) and \
        int(s.get('LoopFilterDisable', 0)) == 2
    if pf:
        e = ffmpeg_cmp(d, pf, False, s)
        if e and idc2 and not any(x.startswith('trelis') for x in res):
            # ffmpeg's own limit (field_idc2_limit), shown where the configuration allows.
            why = field_idc2_limit(d, s, brovan, pf)
            if why is None:
                e, note = None, ' (ffmpeg: field idc 2 limit)'
            elif why == '':
                e, note = None, ' (ffmpeg: field idc 2 limit, not shown)'
            else:
                e += ' | ' + why
        # ffmpeg's own limit: adaptive frame/field streams that it decodes exactly yet calls
        # corrupt under -err_detect explode.
        if e and 'corrupt decoded frame' in e and int(s.get('PicInterlace', 0)) == 2 and \
                ffmpeg_cmp(d, pf, True, s) is None:
            e, note = None, ' (ffmpeg: corrupt-frame limit)'
        if e and not any(x.startswith('trelis') for x in res):
            why = ffmpeg_known_limit(s)
            if why:
                e, note = None, ' (ffmpeg: %s)' % why
        res.append(e or 'ffmpeg ok')
    # trelis holds a fixed number of slices a picture: a stream beyond it is a limit, not a fault.
    if res and 'maximum number of supported slices exceeded' in res[0] and res[1:] in ([], ['ffmpeg ok']):
        return ('slice-limit', 0, res[0])
    if any(not x.startswith('ffmpeg ok') for x in res):
        return ('decode', 1, ' | '.join(res))
    return ('ok', 0, note.strip(' ()') if note else ('ffmpeg' if pf else 'trelis only'))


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
            if k in ('ProfileIDC', 'YUVFormat', '_src'):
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
    ap.add_argument('--family', choices=sorted(FAMILIES) + ['all'], default='cavlc')
    ap.add_argument('--where', default='',
                    help="keep only drawn configurations with these keys: 'K' (set, not 0) or 'K=V', blank-separated")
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
        res = check(d, s, a.asan)
        print(res, d)
        return 0 if res[0] == 'ok' else 1
    r = random.Random(a.s)
    jobs = []
    def wanted(s):
        for cond in a.where.split():
            k, _, v = cond.partition('=')
            if (str(s.get(k, '')) != v) if v else str(s.get(k, 0)) in ('0', ''):
                return False
        return True

    i = -1
    while len(jobs) < a.n if a.where else i + 1 < a.n:
        i += 1
        family, s = draw_family(r, a.family)
        if not wanted(s):
            asan = r.random() < a.asan_share
            continue
        asan = r.random() < a.asan_share
        if a.only in (-1, i):
            jobs.append((i, s, asan, None))
    if a.print:
        for i, s, asan, _ in jobs:
            print(i, settings_line(s))
        return 0
    bad = 0
    counts = {}
    by_family = {}
    with multiprocessing.Pool(a.j) as pool:
        for idx, (kind, st, msg) in pool.imap_unordered(one, jobs):
            key = kind if kind != 'ok' or a.family == 'cavlc' else 'ok, ' + msg
            counts[key] = counts.get(key, 0) + 1
            s = jobs[[j[0] for j in jobs].index(idx)][1]
            fam = by_family.setdefault(s.get('_family', 'mixed' if '_src' in s else 'cavlc'), {})
            fam[kind] = fam.get(kind, 0) + 1
            if kind == 'ok' and msg.startswith('ffmpeg: '):
                # The oracle's known limit let the stream through: listed, so that a long run
                # shows which configurations it was.
                print('LIMIT %d (%s) :: %s' % (idx, msg[8:], settings_line(s)), flush=True)
                continue
            if kind in ('ok', 'slice-limit'):
                continue
            if kind == 'refused':
                print('REFUSED %d (%d): %s :: %s' % (idx, st, msg, settings_line(s)), flush=True)
                continue
            bad += 1
            print('FAIL %d %s status %d%s\n  %s\n  %s' % (idx, kind, st, ' (asan)' if jobs[[j[0] for j in jobs].index(idx)][2] else '',
                                                     settings_line(s), msg.replace('\n', '\n  ')), flush=True)
    if a.family == 'all':
        for name in sorted(by_family):
            print('%s: %s' % (name, by_family[name]))
    print(counts)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
