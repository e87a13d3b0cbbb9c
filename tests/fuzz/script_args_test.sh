#!/usr/bin/env bash
# scripts/fuzz checks its arguments before it configures or builds anything: each wrong
# call ends with exit code 2 and says what is wrong, with cmake never started; a right call
# goes on to cmake. cmake and clang are stand-ins on PATH that only note that they ran.
#
#   script_args_test.sh SOURCE_ROOT
set -uo pipefail
root="$1"
fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
for tool in cmake clang clang++ clang-14 clang++-14; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/ran"\nexit 1\n' "$tool" "$fake" > "$fake/$tool"
  chmod +x "$fake/$tool"
done
export PATH="$fake:$PATH"

fail=0
# args | exit code | text the output holds
cases=(
  "--only|2|--only needs a SURFACE"
  "--only nosuch|2|no surface 'nosuch'"
  "--only gif --only|2|--only needs a SURFACE"
  "--runs|2|--runs needs a count"
  "--runs abc|2|not 'abc'"
  "--runs 0|2|not '0'"
  "0|2|SECONDS must be above 0"
  "abc|2|unknown argument 'abc'"
  "-3|2|unknown argument '-3'"
  "--help|0|--only SURFACE"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want text <<<"$c"
  rm -f "$fake/ran"
  # shellcheck disable=SC2086
  out="$(bash "$root/scripts/fuzz" $args 2>&1)"
  got=$?
  if [ "$got" != "$want" ]; then echo "FAIL [$args]: exit $got, want $want"$'\n'"$out"; fail=1; fi
  if [[ "$out" != *"$text"* ]]; then echo "FAIL [$args]: no '$text' in"$'\n'"$out"; fail=1; fi
  if [ -e "$fake/ran" ]; then echo "FAIL [$args]: ran $(cat "$fake/ran")"; fail=1; fi
done
# Right arguments reach the configure step.
rm -f "$fake/ran"
bash "$root/scripts/fuzz" --only gif --only png 7 >/dev/null 2>&1
if ! grep -q '^cmake ' "$fake/ran" 2>/dev/null; then echo "FAIL [--only gif --only png 7]: cmake not reached"; fail=1; fi
[ "$fail" = 0 ] && echo "all cases pass"
exit "$fail"
