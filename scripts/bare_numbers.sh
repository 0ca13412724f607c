#!/usr/bin/env bash
# Lists the places in code (string and character literals and // comments
# left out) where a status code, state, query type or setting type of the
# engines stands as a bare number instead of its name from the public
# headers (BLK_*, PLN_*, ZM_*, PORT_*). The headers that define the names, and
# the one test that pins their values, are left out. Exits 1 when it
# finds any.
#   bare_numbers.sh [FILE...]   (default: every tracked C and C++ source)
set -euo pipefail
cd "$(dirname "$0")/.."

# Codes: the engines' -300..-320, -400..-449, -500..-549 and -700..-706, the port service's
# -100..-103 anywhere; its -1..-8 where a port call or a kept code is
# compared with them.
codes='(^|[^[:alnum:]_.])-(3(0[0-9]|1[0-9]|20)|4[0-4][0-9]|5[0-4][0-9]|70[01256]|10[0-3])([^[:alnum:]_.]|$)'
portCodes='(Port[A-Z][[:alnum:]]*\([^;]*\)|LastCode|[[:alnum:]]+Byte\([^;]*\))[[:space:]]*(==|!=|=|,)[[:space:]]*-[1-8]([^[:alnum:]_.]|$)'
# Query and setting types given as numbers.
queries='((BLK|PLN|ZM)GETPARAMETER|Query)\(([^,;()]*,)?[[:space:]]*-?[0-9]+[[:space:]]*\)'
settings='(BLK|ZM)SETPARAMETER\([^,;]*,[[:space:]]*-?[0-9]+[[:space:]]*,'
# States (and the sleeping answer) compared with, assigned or listed on a
# line about states, driver answers or steps.
stateWords='[Ss]tate|STATE|DRIVER|Driver|Step\(|Call\(|\.(to|from)\b|\br[[:space:]]*[!=]='
states='(==|!=|=|,|\{|\(|case)[[:space:]]*(100|20[0-9]|21[0-5]|30[0-9]|31[0-3]|9999)([^[:alnum:]_.]|$)'

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' |
    grep -vE '^(blkxfer/include/blkxfer\.h|ldrxfer/include/ldrxfer\.h|plnxfer/include/plnxfer\.h|portsvc/include/portsvc\.h|zmxfer/include/zmxfer\.h|tests/public_headers_test\.cpp)$')
fi

found=0
for f in "${files[@]}"; do
  code=$(sed -E -e 's/"([^"\\]|\\.)*"/""/g' -e "s/'([^'\\\\]|\\\\.)+'/'?'/g" -e 's://.*$::' "$f")
  hits=$( (grep -nE -e "$codes" -e "$portCodes" -e "$queries" -e "$settings" <<<"$code" || true
    grep -nE "$stateWords" <<<"$code" | grep -E "^[0-9]+:.*$states" || true) | sort -t: -k1,1n -u)
  if [[ -n $hits ]]; then
    sed "s|^|$f:|" <<<"$hits"
    found=1
  fi
done
exit $found
