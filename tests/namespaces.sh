#!/usr/bin/env bash
# Folder and namespace agree: every source file of src/app/<folder> and
# src/platform/<folder> declares its code in namespace <folder> (or one nested
# in it); another folder's namespace is opened only to declare its types
# ahead (class X; struct Y;), never to define anything in it.
set -uo pipefail
SRC=${1:?usage: namespaces.sh <src folder>}
folders=$(cd "$SRC" && ls -d app/*/ platform/*/ | xargs -n1 basename | sort -u)
bad=0
while IFS= read -r f; do
    own=$(basename "$(dirname "$f")")
    if ! grep -q "^namespace $own\( {\|::\)" "$f"; then
        echo "${f#"$SRC"/}: nothing in namespace $own"
        bad=1
    fi
    # Top-level blocks of another of our folders' namespaces: forward declarations only.
    out=$(awk -v own="$own" -v folders="$folders" '
        BEGIN { n = split(folders, list, "\n"); for (i = 1; i <= n; i++) ours[list[i]] = 1 }
        /^namespace [a-z_]+ \{ *$/ { ns = $2; inside = (ns != own && (ns in ours)); next }
        inside && /^\} *(\/\/.*)?$/ { inside = 0; next }
        inside && !/^ *((class|struct) [A-Za-z_]+;)? *(\/\/.*)?$/ { printf "%d: defines in namespace %s: %s\n", NR, ns, $0 }
    ' "$f")
    if [ -n "$out" ]; then
        printf '%s\n' "$out" | sed "s|^|${f#"$SRC"/}:|"
        bad=1
    fi
done < <(find "$SRC/app" "$SRC/platform" -mindepth 2 \( -name '*.h' -o -name '*.cpp' \) | sort)
if [ "$bad" = 0 ]; then echo "every folder's files are in the folder's namespace"; fi
exit "$bad"
