# The shipped cfg/encoder.cfg configures a valid job in both builds; bad settings end with
# their status; the reconstruction file is created for its owner only.
source "$(dirname "$0")/lib.sh"
cfg="$SOURCE_DIR/cfg/encoder.cfg"
make_workdir

"$CLIPGEN" -o test.yuv -w 176 -h 144 -n 10 -c 420 -b 8
cp "$cfg" encoder.cfg

for prog in "$BROVAN_S1" "$BROVAN_S2"; do
  rm -f test_rec.yuv
  run_status "$prog"
  # Until the mode decision codes inter macroblocks the run stops at the first P picture, and
  # says so.
  if [ "$STATUS" -ne 0 ]; then
    [ "$STATUS" -eq 88 ] || { cat run.err >&2; fail "$prog: status $STATUS with the shipped configuration"; }
    grep -q "inter candidates are not built yet" run.err ||
      { cat run.err >&2; fail "$prog: unexpected message"; }
  fi
  grep -q "^Parsing Configfile encoder.cfg\.\{164\}$" run.out || fail "$prog: encoder.cfg does not set all 164 keys"
  ! grep -q "Warning" run.out || fail "$prog: the shipped configuration warns"
  [ -f test_rec.yuv ] || fail "$prog: no reconstruction file"
  [ "$(stat -c %a test_rec.yuv)" = 600 ] || fail "$prog: reconstruction file mode $(stat -c %a test_rec.yuv)"
done

# Every key printed once, in map order, with the configured values.
run_status "$BROVAN_S1" -d encoder.cfg -p DisplayEncParams=1
[ "$(grep -c '^Parameter ' run.out)" -eq 164 ] || fail "DisplayEncParams does not print 164 parameters"
grep -q '^Parameter InputFile = test.yuv$' run.out || fail "DisplayEncParams: InputFile"
[ "$(grep '^Parameter ' run.out | head -1)" = "Parameter ProfileIDC = 77" ] || fail "DisplayEncParams order"

# A CRLF copy of the configuration reads the same.
sed 's/$/\r/' encoder.cfg >crlf.cfg
run_status "$BROVAN_S1" -d crlf.cfg
grep -q "^Parsing Configfile crlf.cfg\.\{164\}$" run.out || fail "CRLF configuration not read like LF"
[ -f test_rec.yuv ] || fail "CRLF configuration: ReconFile name not read"

# Statuses as the shell sees them.
expect_status 44 "$BROVAN_S1" -p NoSuchKey=1
expect_status 44 "$BROVAN_S1" -f
expect_status 144 "$BROVAN_S1" -p QPISlice=52
expect_status 244 "$BROVAN_S1" -p InputFile=missing.yuv
grep -qx "Input file missing.yuv does not exist" run.err || fail "missing input message"
expect_status 24 "$BROVAN_S1" -p NumberBFrames=1 -p FrameSkip=1 -p DirectModeType=0 -p NumberReferenceFrames=1
rm encoder.cfg
expect_status 44 "$BROVAN_S1"
grep -qx "Cannot open configuration file encoder.cfg." run.err || fail "missing encoder.cfg message"
