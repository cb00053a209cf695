#!/usr/bin/env python3
"""Damages an Annex B stream for the concealment tests: removes chosen slices (or one data
partition of them) from chosen pictures and writes which macroblocks went missing.

  drop_nal.py list IN
      one line per NAL unit: index, type, nal_ref_idc, picture, slice, first_mb_in_slice
  drop_nal.py drop IN OUT --pictures SEL --slices RULE [--part A|B|C] [--lost FILE]
      SEL: 'all', a comma list of picture numbers (decoding order, from 0), or 'every:K'
      (pictures 1, 1+K, 1+2K, ...; the first picture stays whole)
      RULE: first | last | middle (all but the first and the last) | odd (slices 1, 3, 5, ...)
            | allbutone (all but the middle slice) | all
      --part: remove only that partition of the chosen slices (partitioned streams); without
      it the whole slice goes (with its partitions)
      --lost: writes 'picture first_mb end_mb' lines (end_mb -1: to the end of the picture)
      for every slice whose macroblocks are lost, i.e. whose slice NAL unit or partition A
      was removed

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
    sys.exit(f"unknown slice rule {rule}")


def chosen_pictures(sel, count):
    if sel == 'all':
        return set(range(count))
    if sel.startswith('every:'):
        k = int(sel[6:])
        return set(range(1, count, k))
    return {int(x) for x in sel.split(',')}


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

    pictures = 1 + max((r['picture'] for r in records if r['picture'] is not None), default=-1)
    slices_in = {}
    for r in records:
        if r['type'] in (1, 2, 5):
            slices_in[r['picture']] = r['slice'] + 1
    victims = chosen_pictures(a.pictures, pictures)
    drop = set()
    lost = []
    for p in sorted(victims):
        if p not in slices_in:
            continue
        for s in sorted(chosen_slices(a.slices, slices_in[p])):
            unit_types = {'A': (2,), 'B': (3,), 'C': (4,)}.get(a.part, (1, 2, 3, 4, 5))
            for i, r in enumerate(records):
                if r['picture'] == p and r['slice'] == s and r['type'] in unit_types:
                    drop.add(i)
            if a.part in (None, 'A'):
                first = [r for r in records if r['picture'] == p and r['slice'] == s and r['first_mb'] is not None]
                after = [r for r in records if r['picture'] == p and r['slice'] == s + 1 and r['first_mb'] is not None]
                if first:
                    lost.append((p, first[0]['first_mb'], after[0]['first_mb'] if after else -1))
    out = bytearray()
    for i, r in enumerate(records):
        if i in drop:
            continue
        out += b'\x00\x00\x00\x01' + data[r['start']:r['end']]
    open(a.output, 'wb').write(out)
    if a.lost:
        with open(a.lost, 'w') as f:
            for p, first, end in lost:
                print(p, first, end, file=f)
    print(f"removed {len(drop)} of {len(records)} NAL units")


if __name__ == '__main__':
    main()
