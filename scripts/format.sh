#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format-16 and the rules in
# .clang-format; with --check it changes nothing and fails, naming the files,
# when any source is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "format: unknown argument $1 (only --check)" >&2; exit 2 ;;
esac

if ! command -v clang-format-16 >/dev/null 2>&1; then
  echo "format: clang-format-16 is missing (./scripts/install-deps.sh --tests installs it)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if ! $check; then
  clang-format-16 -i "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  if ! clang-format-16 --dry-run --Werror "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "format: not formatted (run ./scripts/format.sh): ${unformatted[*]}" >&2
  exit 1
fi
