#!/usr/bin/env bash
# Every relative link of README.md and docs/*.md names a file of the tree, and a link with
# #anchor to a markdown file names one of its headings (as the forge makes anchors of them).
# Usage: doc_links_test.sh SOURCE_DIR
set -uo pipefail
SRC=$(realpath "${1:?usage: doc_links_test.sh SOURCE_DIR}")
errors=0
bad() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

# The anchors of a markdown file's headings: lower case, punctuation dropped, blanks made '-'.
anchors() {
  awk '/^```/ { code = !code; next } !code && /^#+ / { sub(/^#+ /, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

docs=("$SRC/README.md" "$SRC"/docs/*.md)
checked=0
for doc in "${docs[@]}"; do
  dir=$(dirname "$doc")
  # The targets of [text](target) and ![alt](target) outside fenced code.
  targets=$(awk '/^```/ { code = !code; next } !code' "$doc" | grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\(//; s/\)$//')
  while IFS= read -r target; do
    [[ -z "$target" || "$target" =~ ^[a-z]+: ]] && continue
    path=${target%%#*}
    anchor=
    [[ "$target" == *"#"* ]] && anchor=${target#*#}
    file=$doc
    [[ -n "$path" ]] && file="$dir/$path"
    checked=$((checked + 1))
    if [[ ! -e "$file" ]]; then
      bad "${doc#"$SRC"/}: link to $target: no such file"
    elif [[ -n "$anchor" && "$file" == *.md ]] && ! anchors "$file" | grep -qxF -- "$anchor"; then
      bad "${doc#"$SRC"/}: link to $target: no such heading"
    fi
  done <<<"$targets"
done
[[ $checked -gt 0 ]] || bad "no links found"
[[ $errors -eq 0 ]] || exit 1
echo "doc links: $checked relative links in ${#docs[@]} files resolve"
