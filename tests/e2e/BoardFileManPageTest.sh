#!/usr/bin/env bash
# boardhal.toml(5) names every section, key and kind that boardhal's board
# file parser accepts, in bold, as the page sets its keys: a key added to
# the parser and not to the page fails.
#
# The parser's vocabulary is read from its source, from the tables it checks
# a file against: the section table (kSections), each CheckKeys list, the
# camera port names (kPortNames) and the voltage kinds (kKinds). Reading none
# of one of them means the source changed shape; that fails too, so that
# this test cannot pass by reading nothing.
#
# usage: BoardFileManPageTest.sh MAN_PAGE BOARDHAL_SOURCE_DIR
set -uo pipefail
man_page=$1
source_dir=$2

# Quoted strings of the parser's tables, one list per kind of table.
vocabulary() {
  local what=$1; shift
  WHAT=$what perl -0777 -ne '
    my $what = $ENV{WHAT};
    if ($what eq "sections") { print "$1\n" while /\{"([a-z_]+)",\s*&BoardReader::/g }
    if ($what eq "keys") {
      while (/CheckKeys\([^;]*?\{([^{}]*)\}\)/g) { my $list = $1; print "$1\n" while $list =~ /"([a-z_]+)"/g }
    }
    if ($what eq "ports") { if (/kPortNames\s*=\s*\{([^}]*)\}/) { my $list = $1; print "$1\n" while $list =~ /"([a-z_]+)"/g } }
    if ($what eq "kinds") { print "$1\n" while /\{"([a-z_]+)",\s*VoltageKind::/g }
  ' "$@" | sort -u
}

# The words the page sets in bold: every argument of .B, the alternate ones
# of .BR .RB .BI .IB, and \fB...\fR runs; split into words of [a-z_.[\]].
bold_words() {
  perl -ne '
    chomp;
    my @bold;
    if (/^\.(B|BR|RB|BI|IB)\s+(.*)$/) {
      my ($macro, $rest) = ($1, $2);
      my @args;
      push @args, defined $1 ? $1 : $2 while $rest =~ /"([^"]*)"|(\S+)/g;
      my $first = ($macro eq "RB" || $macro eq "IB") ? 1 : 0;
      for my $i (0 .. $#args) { push @bold, $args[$i] if $macro eq "B" || $i % 2 == $first }
    }
    push @bold, $1 while /\\fB(.*?)\\f[RIP]/g;
    for (@bold) { s/\\-/-/g; print "$_\n" for grep { length } split /[^a-z_.\[\]]+/ }
  ' "$man_page" | sort -u
}

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
bold=$(bold_words)
counted=0
for table in sections keys ports kinds; do
  files=("$source_dir/BoardFile.cpp")
  [ "$table" = ports ] && files=("$source_dir/BoardFile.h")
  words=$(vocabulary "$table" "${files[@]}")
  [ -n "$words" ] || { fail "no $table found in ${files[*]}: the parser's tables changed shape"; continue; }
  for word in $words; do
    counted=$((counted + 1))
    # A top-level section is documented as its header, [name].
    [ "$table" = sections ] && word="[$word]"
    grep -qxF -- "$word" <<<"$bold" || fail "$table: '$word' is not in bold in $man_page"
  done
done
if [ "$failures" -gt 0 ]; then
  echo "$failures name(s) of the board file parser missing from $man_page"
  exit 1
fi
echo "$(basename "$man_page") documents all $counted sections, keys, ports and kinds of the parser"
