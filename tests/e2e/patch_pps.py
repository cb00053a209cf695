#!/usr/bin/env python3
"""Rewrites slice-group fields of the picture parameter sets of an Annex B stream.

    patch_pps.py IN OUT FIELD=VALUE...

FIELD is one of run_length_minus1[i], top_left[i], bottom_right[i],
slice_group_change_direction_flag, slice_group_change_rate_minus1,
pic_size_in_map_units_minus1, slice_group_id[i]; an empty VALUE deletes the field from the
set. Every PPS of the stream is rewritten; the rest of each set is kept bit for bit.
"""
import sys


def ue_bits(v):
    code = v + 1
    n = code.bit_length()
    return [0] * (n - 1) + [int(c) for c in bin(code)[2:]]


def u_bits(v, n):
    return [(v >> (n - 1 - i)) & 1 for i in range(n)]


class Reader:
    def __init__(self, bits):
        self.bits, self.pos, self.fields = bits, 0, []

    def u(self, name, n):
        v = 0
        start = self.pos
        for _ in range(n):
            v = 2 * v + self.bits[self.pos]
            self.pos += 1
        self.fields.append((name, start, self.pos, 'u', n, v))
        return v

    def ue(self, name):
        start = self.pos
        zeros = 0
        while self.bits[self.pos] == 0:
            zeros += 1
            self.pos += 1
        self.pos += 1
        v = 1
        for _ in range(zeros):
            v = 2 * v + self.bits[self.pos]
            self.pos += 1
        self.fields.append((name, start, self.pos, 'ue', 0, v - 1))
        return v - 1


def patch_rbsp(rbsp, changes):
    bits = [(b >> (7 - i)) & 1 for b in rbsp for i in range(8)]
    r = Reader(bits)
    r.ue('pic_parameter_set_id')
    r.ue('seq_parameter_set_id')
    r.u('entropy_coding_mode_flag', 1)
    r.u('pic_order_present_flag', 1)
    groups = r.ue('num_slice_groups_minus1')
    if groups > 0:
        kind = r.ue('slice_group_map_type')
        if kind == 0:
            for i in range(groups + 1):
                r.ue(f'run_length_minus1[{i}]')
        elif kind == 2:
            for i in range(groups):
                r.ue(f'top_left[{i}]')
                r.ue(f'bottom_right[{i}]')
        elif kind in (3, 4, 5):
            r.u('slice_group_change_direction_flag', 1)
            r.ue('slice_group_change_rate_minus1')
        elif kind == 6:
            n = r.ue('pic_size_in_map_units_minus1') + 1
            width = 3 if groups > 3 else 2 if groups > 1 else 1
            for i in range(n):
                r.u(f'slice_group_id[{i}]', width)
    out, last = [], 0
    for name, start, end, kind, n, _ in r.fields:
        out += bits[last:start]
        if name in changes:
            v = changes[name]
            out += [] if v == '' else ue_bits(int(v)) if kind == 'ue' else u_bits(int(v), n)
        else:
            out += bits[start:end]
        last = end
    rest = bits[last:]
    while rest and rest[-1] == 0:  # the stop bit and the alignment, made again below
        rest.pop()
    out += rest[:-1] + [1]
    while len(out) % 8:
        out.append(0)
    return bytes(int(''.join(map(str, out[i:i + 8])), 2) for i in range(0, len(out), 8))


def unescape(payload):
    out, zeros = bytearray(), 0
    for b in payload:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def main():
    data = open(sys.argv[1], 'rb').read()
    changes = dict(a.split('=', 1) for a in sys.argv[3:])
    starts = []
    i = data.find(b'\x00\x00\x01')
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b'\x00\x00\x01', i + 3)
    out, prev = bytearray(), 0
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while k + 1 < len(starts) and end > s and data[end - 1] == 0:
            end -= 1  # the zero_byte of the next start code
        out += data[prev:s]
        nal = data[s:end]
        if nal and nal[0] & 0x1f == 8:
            nal = nal[:1] + escape(patch_rbsp(unescape(nal[1:]), changes))
        out += nal
        prev = end
    out += data[prev:]
    open(sys.argv[2], 'wb').write(out)


main()
