#!/usr/bin/env bash
# The documents cannot drift from the programs: every option a program's own --help lists
# is in its man page and the other way round; fructl's verbs (and sim's) and each verb's
# options are in fructl(1) and its bash completion, and the other way round; fructl's
# error kinds and exit codes (`fructl complete error-kinds`, the table the code uses) are
# the rows of the table in docs/operations.md and the kinds fructl(1) names; the unit
# kinds and types of docs/operations.md's table are those of the unit-kind table fructl
# reads.
#   doc_options.sh SOURCE_DIR BIN_DIR
# A program whose man page does not exist yet is skipped with a note.
set -uo pipefail
src=$1 bin=$2
man=$src/docs/man
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The long options of a --help text, one per line ("--run-dir"); -h/--help and
# --version are every program's and documented as such.
help_options() { grep -oE '^  (-[a-zA-Z],)?--[a-z0-9-]+' | sed -E 's/^  (-[a-zA-Z],)?//' | sort -u; }
# The options a man page (or a part of one) names as *--option*.
man_options() { grep -oE '\*--[a-z0-9-]+' | sed 's/^\*//' | sort -u; }
# Lines only in A, lines only in B.
compare() {  # compare WHAT NAME_A A NAME_B B
  local what=$1 na=$2 a=$3 nb=$4 b=$5 d
  d=$(comm -23 <(printf '%s\n' "$a" | sed '/^$/d') <(printf '%s\n' "$b" | sed '/^$/d'))
  [ -z "$d" ] || fail "$what: in $na, not in $nb: $(echo $d)"
  d=$(comm -13 <(printf '%s\n' "$a" | sed '/^$/d') <(printf '%s\n' "$b" | sed '/^$/d'))
  [ -z "$d" ] || fail "$what: in $nb, not in $na: $(echo $d)"
}

# ---- The daemons: --help against the man page --------------------------------------------
for prog in vexad platsim fruexport fruweb fruhistd; do
  page=$(cd "$man" && ls "$prog".[18].scd 2>/dev/null | head -n 1)
  page=${page%.scd}
  if [ -z "$page" ]; then
    echo "note: docs/man/$prog.8.scd (or .1) does not exist yet: $prog's options are not checked"
    continue
  fi
  if [ ! -x "$bin/$prog" ]; then
    fail "$prog: not built in $bin"
    continue
  fi
  compare "$prog options" "$prog --help" "$("$bin/$prog" --help | help_options)" \
    "$page" "$(man_options <"$man/$page.scd")"
done

# ---- fructl: verbs and options against fructl(1) and the completion -------------------------
fructl=$bin/fructl
# The verbs of a --help text's "Subcommands:" list.
help_verbs() { sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z-]*\) .*/\1/p' | sort; }
verbs=$("$fructl" --help | help_verbs)
simverbs=$("$fructl" sim --help | help_verbs)
[ -n "$verbs" ] && [ -n "$simverbs" ] || fail "fructl --help lists no verbs"

# fructl(1): an entry of VERBS is a line "*VERB* ..." or "*sim VERB* ..." with that
# verb's options on it; the global options are those of GLOBAL OPTIONS.
scd=$man/fructl.1.scd
section() { awk -v s="$1" '/^# / { inside = ($0 == "# " s) ; next } inside' "$scd"; }
man_verbs=$(section VERBS | sed -n 's/^\*\([a-z-]*\)\*.*/\1/p' | sort -u)
man_simverbs=$(section VERBS | sed -n 's/^\*sim \([a-z-]*\)\*.*/\1/p' | sort -u)
compare "fructl verbs" "fructl --help" "$verbs" "fructl(1) VERBS" "$man_verbs"
compare "fructl sim verbs" "fructl sim --help" "$simverbs" "fructl(1) VERBS" "$man_simverbs"
compare "fructl global options" "fructl --help" "$("$fructl" --help | help_options)" \
  "fructl(1) GLOBAL OPTIONS" "$(section 'GLOBAL OPTIONS' | man_options)"

# The completion, asked as a shell would ask it.
# shellcheck source=/dev/null
source "$src/tools/fructl/fructl.bash"
complete_words() {  # complete_words WORDS...: what the completion offers after them
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _fructl || true
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
}
globals=$(complete_words fructl --)
compare "fructl verbs" "fructl --help" "$verbs" "the completion" "$(complete_words fructl "")"
compare "fructl sim verbs" "fructl sim --help" "$simverbs" "the completion" \
  "$(complete_words fructl sim "")"
# The completion also offers the --json spellings; the help has the one option.
compare "fructl global options" "fructl --help" "$("$fructl" --help | help_options)" \
  "the completion" "$(grep -vE '^--json=' <<<"$globals")"

each_verb() {  # each_verb: "VERB" and "sim VERB" lines
  printf '%s\n' $verbs
  printf 'sim %s\n' $simverbs
}
while read -r -a v; do
  name="${v[*]}"
  own=$("$fructl" "${v[@]}" --help | help_options | grep -vx -- '--help')
  entry=$(section VERBS | grep -E "^\*$name\*")
  [ -n "$entry" ] || continue  # a missing entry was reported above
  compare "fructl $name options" "fructl $name --help" "$own" "fructl(1)" \
    "$(man_options <<<"$entry")"
  offered=$(comm -23 <(complete_words fructl "${v[@]}" --) <(printf '%s\n' "$globals"))
  # Short spellings (-y) are offered beside the long ones.
  compare "fructl $name options" "fructl $name --help" "$own" "the completion" \
    "$(grep -E '^--' <<<"$offered")"
done < <(each_verb)

# ---- Error kinds and exit codes -----------------------------------------------------------
kinds=$("$fructl" complete error-kinds | sort)
[ -n "$kinds" ] || fail "fructl complete error-kinds printed nothing"
# docs/operations.md: a table with a row "| `KIND` | EXIT | ... |" per kind.
doc_kinds=$(sed -n 's/^| `\([a-z-]*\)` | \([0-9]\) |.*/\1 \2/p' "$src/docs/operations.md" | sort)
compare "error kinds" "fructl" "$kinds" "docs/operations.md" "$doc_kinds"
# fructl(1): each kind named in its EXIT STATUS section as *KIND*.
man_kinds=$(section 'EXIT STATUS' | grep -oE '\*[a-z-]+\* \([0-9]\)' | sed 's/^\*\([a-z-]*\)\* (\([0-9]\))/\1 \2/' | sort -u)
compare "error kinds" "fructl" "$kinds" "fructl(1) EXIT STATUS" "$man_kinds"

# ---- Unit kinds: the table of docs/operations.md against the one fructl reads -----------
# Rows "| KIND | LOCATIONS | `TYPE`, ... |"; the types of every row are fructl's.
doc_types=$(sed -n 's/^| [a-z0-9-]* | [^|]* | \(`.*`\) |$/\1/p' "$src/docs/operations.md" |
  grep -oE '`[a-z0-9-]+`' | tr -d '`' | sort -u)
compare "unit types" "fructl complete types" "$("$fructl" complete types | sort -u)" \
  "docs/operations.md" "$doc_types"

# The first column: the kinds, each once, as `fructl complete kinds` lists them.
doc_unit_kinds=$(sed -n 's/^| \([a-z0-9-]*\) | [^|]* | `.*` |$/\1/p' "$src/docs/operations.md" | sort -u)
compare "unit kinds" "fructl complete kinds" "$("$fructl" complete kinds | sort -u)" \
  "docs/operations.md" "$doc_unit_kinds"

[ "$status" -eq 0 ] && echo "every documented option, verb and error kind matches the programs"
exit $status
