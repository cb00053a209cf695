#!/usr/bin/env python3
"""Damages an Annex B stream for the concealment tests: removes chosen slices (or one data
partition of them) from chosen pictures and writes which macroblocks went missing.

  drop_nal.py list IN
      one line per NAL unit: index, type, nal_ref_idc, picture, slice, first_mb_in_slice
  drop_nal.py drop IN OUT --pictures SEL --slices RULE [--part A|B|C] [--lost FILE]
      SEL: 'all', a comma list of picture numbers (decoding order, from 0), or 'every:K'
      (pictures 1, 1+K, 1+2K, ...; the first picture stays whole)
      RULE: first | last | middle (all but the first and the last) | odd (slices 1, 3, 5, ...)
            | allbutone (all but the middle slice) | all | a comma list of slice numbers
      --part: remove only that partition of the chosen slices (partitioned streams); without
      it the whole slice goes (with its partitions)
      --lost: writes 'picture first_mb end_mb' lines (end_mb -1: to the end of the picture)
      for every slice whose macroblocks are lost: its slice NAL unit, its partition A or its
      partition C was removed (a partitioned slice is decoded once its C has come); a slice
      without its partition B is decoded, without the residual of its intra macroblocks

A picture begins at a slice with first_mb_in_slice 0: the tests' streams have no arbitrary
slice order and no slice groups.
"""
import argparse
import sys


def split_annexb(data):
    """Returns (start, end) of each NAL unit payload, start codes excluded."""
    units = []
    i, n = 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        # a four-byte start code leaves a zero byte before the next one
        while e > s and data[e - 1] == 0 and k + 1 < len(starts):
            e -= 1
        units.append((s, e))
    return units


def first_ue(payload):
    """first_mb_in_slice: the first ue(v) after the NAL header (emulation bytes are no
    concern within the first few bytes of these small pictures)."""
    bits = []
    for b in payload[1:9]:
        bits.extend((b >> (7 - k)) & 1 for k in range(8))
    zeros = 0
    while zeros < len(bits) and bits[zeros] == 0:
        zeros += 1
    value = 1
    for k in range(zeros):
        value = (value << 1) | bits[zeros + 1 + k]
    return value - 1


def describe(data):
    """One record per NAL unit: dict(start, end, type, ref, picture, slice, first_mb)."""
    records = []
    picture, slice_nr = -1, -1
    for s, e in split_annexb(data):
        if e <= s:
            continue
        t = data[s] & 0x1f
        rec = dict(start=s, end=e, type=t, ref=(data[s] >> 5) & 3, picture=None, slice=None,
                   first_mb=None)
        if t in (1, 2, 5):
            first_mb = first_ue(data[s:e])
            if first_mb == 0:
                picture += 1
                slice_nr = -1
            slice_nr += 1
            rec.update(picture=picture, slice=slice_nr, first_mb=first_mb)
        elif t in (3, 4) and picture >= 0:
            rec.update(picture=picture, slice=slice_nr)
        records.append(rec)
    return records


def chosen_slices(rule, count):
    if rule == 'first':
        return {0}
    if rule == 'last':
        return {count - 1}
    if rule == 'middle':
        return set(range(1, count - 1))
    if rule == 'odd':
        return set(range(1, count, 2))
    if rule == 'all':
        return set(range(count))
    if rule == 'allbutone':
        return set(range(count)) - {count // 2}
    if all(x.isdigit() for x in rule.split(',')):
        return {int(x) for x in rule.split(',')} & set(range(count))
    sys.exit(f"unknown slice rule {rule}")


def chosen_pictures(sel, count):
    if sel == 'all':
        return set(range(count))
    if sel.startswith('every:'):
        k = int(sel[6:])
        return set(range(1, count, k))
    return {int(x) for x in sel.split(',')}


def damage(data, pictures_sel, rule, part=None):
    """The stream without the chosen units, the macroblock runs of the damaged slices
    (picture, first_mb, end_mb or -1, part; lost unless part is 'B'), the number of units
    removed and the number there were."""
    records = describe(data)
    pictures = 1 + max((r['picture'] for r in records if r['picture'] is not None), default=-1)
    slices_in = {}
    for r in records:
        if r['type'] in (1, 2, 5):
            slices_in[r['picture']] = r['slice'] + 1
    victims = chosen_pictures(pictures_sel, pictures)
    drop = set()
    lost = []
    for p in sorted(victims):
        if p not in slices_in:
            continue
        for s in sorted(chosen_slices(rule, slices_in[p])):
            unit_types = {'A': (2,), 'B': (3,), 'C': (4,)}.get(part, (1, 2, 3, 4, 5))
            for i, r in enumerate(records):
                if r['picture'] == p and r['slice'] == s and r['type'] in unit_types:
                    drop.add(i)
            first = [r for r in records if r['picture'] == p and r['slice'] == s and r['first_mb'] is not None]
            after = [r for r in records if r['picture'] == p and r['slice'] == s + 1 and r['first_mb'] is not None]
            if first:
                lost.append((p, first[0]['first_mb'], after[0]['first_mb'] if after else -1, part))
    out = bytearray()
    for i, r in enumerate(records):
        if i not in drop:
            out += b'\x00\x00\x00\x01' + data[r['start']:r['end']]
    return bytes(out), lost, len(drop), len(records)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('mode', choices=['list', 'drop'])
    ap.add_argument('input')
    ap.add_argument('output', nargs='?')
    ap.add_argument('--pictures', default='all')
    ap.add_argument('--slices', default='first')
    ap.add_argument('--part', choices=['A', 'B', 'C'])
    ap.add_argument('--lost')
    a = ap.parse_args()
    data = open(a.input, 'rb').read()
    records = describe(data)
    if a.mode == 'list':
        for i, r in enumerate(records):
            print(i, r['type'], r['ref'], r['picture'], r['slice'], r['first_mb'])
        return

    out, lost, dropped, total = damage(data, a.pictures, a.slices, a.part)
    open(a.output, 'wb').write(out)
    if a.lost:
        with open(a.lost, 'w') as f:
            for p, first, end, part in lost:
                if part != 'B':
                    print(p, first, end, file=f)
    print(f"removed {dropped} of {total} NAL units")


if __name__ == '__main__':
    main()
