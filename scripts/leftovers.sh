# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that run tests. leaves_nothing COMMAND... runs COMMAND with TMPDIR a fresh
# folder and fails, naming them, on what it left there and on what it added to /tmp (or to the
# TMPDIR it was given). Only entries owned by this user count: another user's run is not this one's.

held_open() {
  find /proc/[0-9]*/fd /proc/[0-9]*/cwd -maxdepth 1 \( -lname "$1" -o -lname "$1/*" \) -print -quit 2>/dev/null |
    grep -q .
}

leaves_nothing() {
  local outer="${TMPDIR:-/tmp}" scratch before after left added status=0
  scratch="$(mktemp -d "$outer/leaves-nothing.XXXXXX")"
  before="$(find /tmp "$outer" -mindepth 1 -maxdepth 1 -user "$(id -u)" 2>/dev/null | sort -u || true)"
  (export TMPDIR="$scratch"; "$@") || status=$?
  after="$(find /tmp "$outer" -mindepth 1 -maxdepth 1 -user "$(id -u)" 2>/dev/null | sort -u || true)"
  left="$(find "$scratch" -mindepth 1 -maxdepth 1 | sort)"
  # A compiler's temporary files (ccXXXXXX.s and the like) are another build's, never a test's; another
  # check's scratch folder is that check's (scripts/test.sh runs several at once).
  added="$(comm -13 <(echo "$before") <(echo "$after") | grep -vxF "$scratch" |
    grep -vE '/cc[A-Za-z0-9]{6}\.[a-z]+$|/leaves-nothing\.[A-Za-z0-9]{6}$' || true)"
  # The command has ended, so nothing of its own removes an entry any more: what is gone within a few
  # seconds, or is still held open, is another process's (a compiler's on a shared machine, say).
  local wait
  for wait in 1 2 3 4 5 6 7 8 9 10; do
    [ -n "$added" ] || break
    sleep 1
    added="$(while read -r entry; do
      [ ! -e "$entry" ] || held_open "$entry" || echo "$entry"
    done <<<"$added")"
  done
  rm -rf "$scratch"
  if [ -n "$left" ]; then
    echo "left in TMPDIR by $*:" >&2
    sed 's/^/  /' <<<"$left" >&2
    status=1
  fi
  if [ -n "$added" ]; then
    echo "added to $(printf '%s\n' /tmp "$outer" | sort -u | paste -sd' ') by $*:" >&2
    sed 's/^/  /' <<<"$added" >&2
    status=1
  fi
  return "$status"
}
