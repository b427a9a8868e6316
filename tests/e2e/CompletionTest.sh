#!/usr/bin/env bash
# The bash completion of DiagnosticsCli, devicesim and boardhal, loaded into
# a plain bash: every option of each program's help text is offered, options
# and their values complete as a user expects, and file or directory names
# are offered after the options that take them.
#
# usage: CompletionTest.sh COMPLETION_DIR EMULATOR DIAGNOSTICSCLI DEVICESIM BOARDHAL
#        (EMULATOR: the command that runs target programs, or "")
set -uo pipefail
completion_dir=$(realpath "$1")
read -r -a emulator <<<"$2"
diagnosticscli=$(realpath "$3")
devicesim=$(realpath "$4")
boardhal=$(realpath "$5")

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# complete_words FILE WORD... : what the completion loaded from FILE offers
# for the last WORD of the command line WORD..., sorted, one per line.
complete_words() {
  local file=$1; shift
  bash --norc --noprofile -c '
    source "$1" || exit 97
    shift
    registration=$(complete -p "$1" 2>/dev/null) || { echo "no completion registered for $1"; exit 98; }
    function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$registration")
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete_words "$file" "$@" | sed '/^$/d' | LC_ALL=C sort
}

# expect FILE "WORD..." "EXPECTED..." : the words offered, as a sorted list.
expect() {
  local file=$1 line=$2 expected=$3 got
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  got=$(complete_words "$completion_dir/$file" "${words[@]}" | tr '\n' ' ' | sed 's/ $//')
  expected=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$expected" ] || fail "'$line' offered [$got], expected [$expected]"
}

# Every option of a program's help text is offered after a lone dash.
expect_every_option_of_help() {
  local file=$1; shift
  local offered options option
  offered=$(complete_words "$completion_dir/$file" "$file" "-")
  options=$("${emulator[@]}" "$@" --help 2>/dev/null | grep -oE '(^|[][ (|,])--?[a-z][a-z-]*' | sed 's/^[^-]*//' | sort -u)
  [ -n "$options" ] || { fail "$file: no options found in its --help"; return; }
  for option in $options; do
    grep -qxF -- "$option" <<<"$offered" || fail "$file: '$option' of --help is not offered"
  done
}

cli_short="-h -l -d -b -p -a -f -c -s"
cli_long="--help --led --dark --bright --power --accel --front --camera --setloglevel"
sim_options="--runtime-dir --record --script --no-stdin --help -h"
board_options="--board --runtime-dir --record --probe --help -h"

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/runs" "$scratch/scripts"
touch "$scratch/refuse.txt" "$scratch/record.txt"
cd "$scratch" || exit 1

expect_every_option_of_help DiagnosticsCli "$diagnosticscli"
expect_every_option_of_help devicesim "$devicesim"
expect_every_option_of_help boardhal "$boardhal"

#      file            command line                    offered
expect DiagnosticsCli "DiagnosticsCli "               "$cli_short $cli_long"
expect DiagnosticsCli "DiagnosticsCli -"              "$cli_short $cli_long"
expect DiagnosticsCli "DiagnosticsCli --"             "$cli_long"
expect DiagnosticsCli "DiagnosticsCli --b"            "--bright"
expect DiagnosticsCli "DiagnosticsCli -a --c"         "--camera"
expect DiagnosticsCli "DiagnosticsCli --setloglevel " ""
expect DiagnosticsCli "DiagnosticsCli -s "            ""
expect DiagnosticsCli "DiagnosticsCli -s 5 --p"       "--power"
expect devicesim      "devicesim "                    "$sim_options"
expect devicesim      "devicesim --r"                 "--record --runtime-dir"
expect devicesim      "devicesim --no"                "--no-stdin"
expect devicesim      "devicesim --script "           "record.txt refuse.txt runs scripts"
expect devicesim      "devicesim --script r"          "record.txt refuse.txt runs"
expect devicesim      "devicesim --record rec"        "record.txt"
expect devicesim      "devicesim --runtime-dir "      "runs scripts"
expect devicesim      "devicesim --runtime-dir r"     "runs"
expect devicesim      "devicesim --record x.txt --s"  "--script"
expect boardhal       "boardhal "                     "$board_options"
expect boardhal       "boardhal --r"                  "--record --runtime-dir"
expect boardhal       "boardhal --board "             "record.txt refuse.txt runs scripts"
expect boardhal       "boardhal --board ref"          "refuse.txt"
expect boardhal       "boardhal --record rec"         "record.txt"
expect boardhal       "boardhal --runtime-dir "       "runs scripts"
expect boardhal       "boardhal --board b.toml -"     "--board --runtime-dir --record"
expect boardhal       "boardhal --probe "             ""

if [ "$failures" -gt 0 ]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "bash completion: every check passed"
