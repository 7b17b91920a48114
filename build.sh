#!/usr/bin/env bash
# Builds and runs Orvane.
#   ./build.sh run    install what the build needs, build engine64, start it in UCI mode
#   ./build.sh test   install, build every deliverable, run every test suite
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
jobs=$(nproc)

variants="engine64-cluster engine64 engine64-bmi2 engine64-legacy engine64-generic engine32-popcnt engine32-generic"
packages="cmake g++ g++-multilib googletest make python3 polyglot fathom libfathom-dev libgaviotatb-dev gaviotatb libpcre2-dev libpcre2-dev:i386 libopenmpi-dev openmpi-bin"
# The i386 and amd64 Gaviota development packages cannot be installed side by side: the 32-bit
# deliverables link the i386 library (and the zlib it needs) unpacked into a folder of its own.
i386_root=/opt/orvane-i386
i386_packages="libgaviotatb-dev:i386 libgaviotatb1:i386 zlib1g-dev:i386 zlib1g:i386"

install_deps() {
    local missing=""
    for p in $packages; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        echo "Installing:$missing" >&2
        # The 32-bit variants link 32-bit libraries.
        case "$missing" in
        *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
        esac
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >&2
    fi
    if [ ! -f "$i386_root/usr/lib/libgaviotatb.a" ] || [ ! -f "$i386_root/usr/lib/i386-linux-gnu/libz.a" ]; then
        echo "Unpacking $i386_packages into $i386_root" >&2
        dpkg --add-architecture i386
        apt-get update -qq >&2
        local tmp
        tmp=$(mktemp -d)
        chown _apt "$tmp" 2>/dev/null || true # lets apt download without a warning
        (cd "$tmp" && apt-get download -qq $i386_packages >&2)
        mkdir -p "$i386_root"
        for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$i386_root"; done
        rm -rf "$tmp"
    fi
}

configure_build() { # dir variant [extra cmake args]
    local dir=$1 variant=$2
    shift 2
    cmake -S "$top" -B "$dir" -DORVANE_VARIANT="$variant" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
}

summary=$(mktemp)
run_tests() { # dir [ctest args]
    local dir=$1
    shift
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" | tee -a "$summary"
}

case "${1:-}" in
run)
    install_deps
    configure_build build/engine64 engine64 -DCMAKE_BUILD_TYPE=Release
    exec build/engine64/engine64
    ;;
test)
    install_deps
    start=$(date +%s)
    for v in $variants; do
        echo "=== $v"
        configure_build "build/$v" "$v" -DCMAKE_BUILD_TYPE=Release -DORVANE_WERROR=ON
        run_tests "build/$v"
    done
    echo "=== generated data"
    for gen in magicGen:src/bitBoardMagics.inc zobristGen:src/positionKeys.inc maxDtzGen:src/maxDtzTable.inc; do
        "build/engine64/tools/${gen%%:*}" --check "${gen#*:}"
    done
    if [ -x build/engine64/tools/bitbaseGen ]; then
        build/engine64/tools/bitbaseGen --check src
    fi
    echo "=== engine64 with address and undefined-behaviour sanitizers"
    configure_build build/sanitize engine64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON
    run_tests build/sanitize
    echo "=== engine64 with the thread sanitizer"
    configure_build build/tsan engine64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON -DORVANE_WERROR=ON
    run_tests build/tsan -R 'TSan'
    echo "=== engine64-cluster with the thread sanitizer"
    # The other units are those of engine64, checked above: only the engine and the test
    # program are built, and only the cluster suites' thread-sanitizer cases run.
    cmake -S "$top" -B build/tsan-cluster -DORVANE_VARIANT=engine64-cluster \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON -DORVANE_WERROR=ON >/dev/null
    cmake --build build/tsan-cluster -j"$jobs" --target engine64-cluster orvane_tests >/dev/null
    run_tests build/tsan-cluster -R '^Cluster[A-Za-z]*TSan\.'
    passed=0
    failed=0
    while read -r pct _ _ nfail _ _ _ _ total; do
        failed=$((failed + nfail))
        passed=$((passed + total - nfail))
    done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$summary")
    echo "all suites ran in $(( $(date +%s) - start )) s"
    echo "ci: $passed passed, $failed failed"
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
