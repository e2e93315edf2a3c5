#!/usr/bin/env bash
# A station PC's build: tests, report, network boards, ALSA and the manual
# pages off. It must build m2 from ncurses and inih alone, link none of the
# other libraries, and refuse a settings file that names a backend it was
# built without (exit status 3).
#   minimal_build.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/run"
cmake -S "$src" -B "$work/build" -DM2_BUILD_TESTS=OFF -DM2_BUILD_REPORT=OFF -DM2_NETWORK_BOARDS=OFF -DM2_SOUND_ALSA=OFF -DM2_MANUALS=OFF >/dev/null
cmake --build "$work/build" --target m2 -j4 >/dev/null
m2=$work/build/m2

fail() { echo "FAIL: $*" >&2; exit 1; }

libs=$(ldd "$m2")
for lib in libtirpc libmodbus libsqlite3 libpq libgtest libbenchmark libasound; do
  if grep -q "$lib" <<<"$libs"; then fail "m2 links $lib"; fi
done

# Each case: settings file, its text, the message expected on stderr.
check_refusal() {
  local file=$1 text=$2 expected=$3
  rm -f "$work/run/IEEE488.INI" "$work/run/PLATFORM.INI"
  printf '%b' "$text" >"$work/run/$file"
  local status=0
  (cd "$work/run" && "$m2" </dev/null >/dev/null 2>"$work/err") || status=$?
  [ "$status" -eq 3 ] || fail "$file: exit status $status, expected 3 (a refused start)"
  grep -qF "$expected" "$work/err" || fail "$file: expected '$expected', got: $(cat "$work/err")"
}
check_refusal IEEE488.INI '[GPIB0]\nBOARD = vxi11\nADDRESS = 127.0.0.1\n' \
  'IEEE488.INI BOARD = vxi11: this build has no vxi11 board'
check_refusal IEEE488.INI '[GPIB0]\nBOARD = Prologix\nADDRESS = 127.0.0.1\n' \
  'IEEE488.INI BOARD = Prologix: this build has no prologix board'
check_refusal PLATFORM.INI '[ports]\nbackend = modbus\nhost = 127.0.0.1\n' \
  'PLATFORM.INI [ports] backend = modbus: this build has no modbus backend'
check_refusal PLATFORM.INI '[ports]\nbackend = relay\n' \
  'PLATFORM.INI [ports] backend = relay: unknown backend (known: sim, ioport)'
echo "minimal build: m2 without the optional libraries, network backends refused by name"
