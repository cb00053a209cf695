# All four programs exist and print their usage for -h on standard error with status 255.
source "$(dirname "$0")/lib.sh"
fixtures="$SOURCE_DIR/tests/e2e/fixtures"
make_workdir

for prog in "$BROVAN_S1" "$BROVAN_S2" "$TRELIS_S1" "$TRELIS_S2"; do
  [ -x "$prog" ] || fail "$prog was not built"
  name=$(basename "$prog")
  # Only the first two characters of an option count, and -h works wherever an option may stand.
  for args in "-h" "-help" "-hx"; do
    expect_status 255 "$prog" $args
    cmp run.err "$fixtures/${name}_usage.txt" || fail "$prog $args: usage text differs"
    if [ "$name" = brovan ]; then
      # The encoder announces its defaults before it looks at the options.
      printf 'Setting Default Parameters...\n' | cmp -s - run.out ||
        fail "$prog $args printed more than its defaults notice on standard output"
    else
      [ ! -s run.out ] || fail "$prog $args printed on standard output"
    fi
  done
done

# The encoder takes -h after -d's file name and after other options too (the default file is
# read before the options, so it has to exist).
: >some.cfg
expect_status 255 "$BROVAN_S1" -d some.cfg -h
cmp run.err "$fixtures/brovan_usage.txt" || fail "brovan -d some.cfg -h: usage text differs"
