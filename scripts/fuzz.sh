#!/usr/bin/env bash
# Builds every libFuzzer target with ASan and UBSan (clang) in build-fuzz and
# runs each for a bounded time on its seed corpus. A target lives in
# fuzz/<name>/ (CMakeLists.txt building executable fuzz_<name>, seeds in
# fuzz/<name>/corpus, optional dictionary fuzz/<name>/<name>.dict).
# Fails when a target does not build or finds anything (crash, sanitizer
# report, leak, timeout, out of memory).
#
# Usage: scripts/fuzz.sh [name...]      (default: every target under fuzz/)
# Env:   FUZZ_SECONDS (60 per target), FUZZ_RSS_LIMIT_MB (2048),
#        FUZZ_MALLOC_LIMIT_MB (512), FUZZ_TIMEOUT (10 s per input),
#        FUZZ_BUILD_DIR (build-fuzz)
# New inputs go to <build>/fuzz-work/<name>/corpus, findings to
# <build>/fuzz-work/<name>/artifacts; the checked-in seeds are not changed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
rss=${FUZZ_RSS_LIMIT_MB:-2048}
malloc=${FUZZ_MALLOC_LIMIT_MB:-512}
timeout=${FUZZ_TIMEOUT:-10}

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
    for dir in fuzz/*/; do
        [[ -f "$dir/CMakeLists.txt" ]] && names+=("$(basename "$dir")")
    done
fi
if [[ ${#names[@]} -eq 0 ]]; then
    echo "no fuzz targets under fuzz/" >&2
    exit 1
fi

# Everything instrumented for coverage and the sanitizers; each target links
# libFuzzer's main itself.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DVELMORA_SANITIZE=address,undefined -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF >/dev/null
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

failed=()
for name in "${names[@]}"; do
    work="$build/fuzz-work/$name"
    mkdir -p "$work/corpus" "$work/artifacts"
    corpora=("$work/corpus")
    [[ -d "fuzz/$name/corpus" ]] && corpora+=("fuzz/$name/corpus")
    args=(-max_total_time="$seconds" -rss_limit_mb="$rss" -malloc_limit_mb="$malloc"
          -timeout="$timeout" -print_final_stats=1 -artifact_prefix="$work/artifacts/")
    [[ -f "fuzz/$name/$name.dict" ]] && args+=(-dict="fuzz/$name/$name.dict")
    echo "== fuzz_$name: ${seconds}s" >&2
    if ! "$build/bin/fuzz_$name" "${args[@]}" "${corpora[@]}" >"$work/log.txt" 2>&1; then
        failed+=("$name")
        tail -n 60 "$work/log.txt" >&2
    fi
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::)' "$work/log.txt" >&2 || true
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs in $build/fuzz-work/<name>/artifacts)" >&2
    exit 1
fi
echo "fuzzing clean: ${names[*]}" >&2
