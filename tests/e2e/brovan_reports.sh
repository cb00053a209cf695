#!/bin/bash
# Two real encoder runs in one folder: "log.dat" keeps its header once and gains a row per run,
# "data.txt" a line per run, "stats.dat" holds only the last run, "stat_frame.dat" has its title
# once, a column header per run and a row per frame; the rows of identical runs are identical
# once the date and time columns are masked; the leaky-bucket file is rewritten each run.
source "$(dirname "$0")/lib.sh"
make_workdir

"$CLIPGEN" -o s.yuv -w 176 -h 144 -n 3 >/dev/null
run() {
  expect_status 0 "$BROVAN_S1" -d "$SOURCE_DIR/cfg/encoder.cfg" -p InputFile=s.yuv -p OutputFile=o.264 \
    -p ReconFile=r.yuv -p FramesToBeEncoded=3 -p IntraPeriod=1 -p ReportFrameStats=1
}
mask() { sed -E 's#[0-9]{2}/[0-9]{2} \| [0-9]{2}:[0-9]{2}#DD/DD | TT:TT#'; }

run
cp stats.dat stats.first
cp leakybucketparam.cfg bucket.first
run

[ "$(grep -c 'This file is generated during first encoding session' log.dat)" -eq 1 ] || fail "log.dat: header not once"
# The last two columns are coding times.
rows=$(grep '^|9.5/(FRExt)|' log.dat | mask | sed -E 's/\| *[0-9]+ *\| *[0-9]+ *\|$//')
[ "$(printf '%s\n' "$rows" | wc -l)" -eq 2 ] || fail "log.dat: not one row per run"
[ "$(printf '%s\n' "$rows" | sort -u | wc -l)" -eq 1 ] || fail "log.dat: identical runs give different rows"

[ "$(wc -l <data.txt)" -eq 2 ] || fail "data.txt: not one line per run"
# data.txt ends with the seconds per frame, which vary; the rest is the same for both runs.
[ "$(sed -E 's/ [0-9.]+$//' data.txt | sort -u | wc -l)" -eq 1 ] || fail "data.txt: identical runs differ"

cmp stats.first stats.dat || true   # times may differ; what matters is that only one run is in it
[ "$(grep -c -i 'encoder' stats.dat)" -eq "$(grep -c -i 'encoder' stats.first)" ] || fail "stats.dat holds more than the last run"
[ "$(wc -l <stats.dat)" -eq "$(wc -l <stats.first)" ] || fail "stats.dat grew: it must be rewritten"

[ "$(grep -c 'This file is generated during first encoding session' stat_frame.dat)" -eq 1 ] || fail "stat_frame.dat: title not once"
[ "$(grep -c '^|  ver   |' stat_frame.dat)" -eq 2 ] || fail "stat_frame.dat: not one column header per run"
frames=$(grep '^| 9.5/(FRExt)|' stat_frame.dat | mask)
[ "$(printf '%s\n' "$frames" | wc -l)" -eq 6 ] || fail "stat_frame.dat: not one row per frame"
[ "$(printf '%s\n' "$frames" | sort -u | wc -l)" -eq 3 ] || fail "stat_frame.dat: identical runs give different rows"

cmp bucket.first leakybucketparam.cfg || fail "the leaky-bucket file differs between identical runs"
[ "$(stat -c %s leakybucketparam.cfg)" -eq $((4 + 12 * 8)) ] || fail "leaky-bucket file size"
echo "two runs reported as expected"
