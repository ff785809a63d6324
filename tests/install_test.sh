#!/usr/bin/env bash
# The install rules as a user runs them: `cmake --install` of this build with DESTDIR into a
# temporary folder, then the installed program runs, its bash completion is sourced into a real
# bash and asks the installed program back, and zsh and fish (where present) find theirs where
# they look.
#   install_test.sh BUILD_DIR BINDIR DATADIR VERSION
set -uo pipefail
build="$1" bindir="$2" datadir="$3" version="$4"

fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
# A prefix that exists nowhere: whatever is installed outside DESTDIR shows up there.
prefix="/opt/kestrelle-install-test-$$"
if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$dest.log" 2>&1; then
  cat "$dest.log" >&2
  rm -f "$dest.log"
  echo "FAIL: cmake --install" >&2
  exit 1
fi
rm -f "$dest.log"
[[ -e "$prefix" ]] && fail "something was installed outside DESTDIR, into $prefix"

root="$dest$prefix"
bin="$root/$bindir"
bash_completion="$root/$datadir/bash-completion/completions/kestrelle"
zsh_completion="$root/$datadir/zsh/site-functions/_kestrelle"
fish_completion="$root/$datadir/fish/vendor_completions.d/kestrelle.fish"
expected="$(printf '%s\n' "$bin/kestrelle" "$bin/kestrelle-test-server" "$bash_completion" \
  "$zsh_completion" "$fish_completion" | sort)"
installed="$(find "$dest" -type f | sort)"
[[ "$installed" == "$expected" ]] ||
  fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"

out="$("$bin/kestrelle" --version)" || fail "the installed kestrelle --version failed"
[[ "$out" == "kestrelle -- $version" ]] || fail "kestrelle --version said: $out"
"$bin/kestrelle-test-server" --help | grep -q '^usage: kestrelle-test-server' ||
  fail "the installed kestrelle-test-server did not answer --help"

# The script calls `kestrelle` back by name: the installed one, first on PATH.
got="$(PATH="$bin:$PATH" bash --norc --noprofile -c '
  source "$1" || exit 1
  complete -p kestrelle >/dev/null || exit 2
  [[ "$(type -P kestrelle)" == "$2/kestrelle" ]] || exit 3
  COMP_WORDS=(kestrelle acc)
  COMP_CWORD=1
  _kestrelle
  printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_completion" "$bin")"
rc=$?
[[ $rc -eq 0 && "$got" == "account" ]] ||
  fail "bash completion of 'kestrelle acc' (status $rc): $got"

if command -v zsh >/dev/null; then
  # compinit reads #compdef lines from every file in $fpath: the installed folder is enough.
  got="$(ZDOTDIR="$dest" zsh -f -c '
    fpath=("$1" $fpath)
    autoload -Uz compinit && compinit -D -u
    print -r -- ${_comps[kestrelle]}' zsh "$(dirname "$zsh_completion")")"
  [[ "$got" == "_kestrelle" ]] || fail "zsh did not find _kestrelle in its fpath: $got"
fi

if command -v fish >/dev/null; then
  # Vendor completions come from $XDG_DATA_DIRS; the user's own folders are empty ones.
  got="$(PATH="$bin:$PATH" HOME="$dest/home" XDG_CONFIG_HOME="$dest/home/config" \
    XDG_DATA_HOME="$dest/home/data" XDG_DATA_DIRS="$root/$datadir" \
    fish -c 'complete -C "kestrelle acc"')"
  [[ "$got" == account* ]] || fail "fish completion of 'kestrelle acc': $got"
fi

((fails == 0)) || exit 1
echo "installed and used from $root"
