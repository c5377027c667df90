#!/usr/bin/env bash
# Installs every Debian package that building, testing and running need.
# Safe to run again: apt skips what is already there.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

base=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      jackd2 libjack-jackd2-dev librtmidi-dev
      libfluidsynth-dev timgm6mb-soundfont libcli11-dev nlohmann-json3-dev python3-mido
      g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
      clang libclang-rt-14-dev strace)
for p in "${base[@]}"; do have "$p" || need+=("$p"); done

wine_needed=0
if [ "${TIMER_SKIP_WINE:-0}" != 1 ]; then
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
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ $wine_needed -eq 1 ]; then
  apt-get install -y -qq --no-install-recommends wine wine32:i386 wine64 >/dev/null
fi
