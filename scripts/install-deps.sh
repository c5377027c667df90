#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need,
# by need:
#
#   scripts/install-deps.sh [build] [test] [windows] [fuzz]
#
#   build    the library, timerhost and the demo (compilers, JACK and
#            RtMidi headers, FluidSynth with its soundfont, CLI11, JSON)
#   test     the Linux tests: GoogleTest, Google Benchmark, a JACK server,
#            mido, strace
#   windows  the mingw-w64 cross compilers and Wine (TIMER_SKIP_WINE=1
#            leaves Wine out)
#   fuzz     clang with its fuzzing runtime
#
# With no group, all of them (the test command).  Safe to run again: apt
# skips what is already there.
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test windows fuzz)

want=()
wine_wanted=0
for group in "${groups[@]}"; do
  case $group in
    build) want+=(cmake g++ make pkg-config libjack-jackd2-dev librtmidi-dev
                  libfluidsynth-dev timgm6mb-soundfont libcli11-dev nlohmann-json3-dev) ;;
    test) want+=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                 jackd2 python3-mido strace) ;;
    windows) want+=(cmake make g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
             [ "${TIMER_SKIP_WINE:-0}" = 1 ] || wine_wanted=1 ;;
    fuzz) want+=(cmake make clang libclang-rt-14-dev) ;;
    *) echo "install-deps: unknown group '$group' (build, test, windows, fuzz)" >&2; exit 2 ;;
  esac
done

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${want[@]}"; do have "$p" || need+=("$p"); done

wine_needed=0
if [ $wine_wanted -eq 1 ]; then
  have wine || wine_needed=1
  have wine32:i386 || wine_needed=1
  have wine64 || wine_needed=1
fi

if [ ${#need[@]} -eq 0 ] && [ $wine_needed -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ $wine_needed -eq 1 ]; then
  dpkg --add-architecture i386
fi
apt-get update -qq
# jackd2 asks whether to enable real-time scheduling; answer for it.
echo "jackd2 jackd/tweak_rt_limits boolean true" | debconf-set-selections
if [ ${#need[@]} -gt 0 ]; then
  # Duplicates between groups are harmless to apt.
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ $wine_needed -eq 1 ]; then
  apt-get install -y -qq --no-install-recommends wine wine32:i386 wine64 >/dev/null
fi
