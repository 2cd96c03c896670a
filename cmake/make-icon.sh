#!/bin/sh
# Draws the launcher's application icon: a blue rounded square with a white
# arrow dropping into a tray. It is made from drawing commands at build time
# so that no binary image has to live in the repository.
#
#   make-icon.sh OUTPUT.ico
#
# The .ico holds 12 images scaled down from one 256x256 drawing: 16 to 72
# pixels as 32-bit bitmaps, 256 as PNG (a 256 bitmap alone would add a
# quarter megabyte to the exe). Running it twice gives the same bytes:
# dates and other varying metadata are kept out of the file.
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: $0 OUTPUT.ico" >&2
    exit 2
fi
out=$1

# The real ImageMagick lives in /usr/bin; prefer it over anything that may
# shadow it earlier in PATH.
convert=
for c in /usr/bin/convert convert; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -version 2>/dev/null | grep -q ImageMagick; then
        convert=$c
        break
    fi
done
if [ -z "$convert" ]; then
    echo "$0: ImageMagick's convert is needed to draw the icon (Debian package imagemagick)" >&2
    exit 1
fi

small_sizes="16 20 24 30 32 36 40 48 60 64 72"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/make-icon.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

scaled=
for s in $small_sizes; do
    scaled="$scaled ( mpr:master -resize ${s}x${s} )"
done

# shellcheck disable=SC2086  # $scaled is meant to split into arguments
"$convert" \
    -size 256x256 gradient:'#3d8bff-#1c4fb8' \
    \( -size 256x256 xc:black -fill white -draw 'roundrectangle 8,8 247,247 48,48' \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill none -stroke '#0f2f73' -strokewidth 2 -draw 'roundrectangle 9,9 246,246 47,47' \
    -stroke none -fill white \
    -draw 'rectangle 113,40 143,124' \
    -draw 'polygon 76,114 180,114 128,170' \
    -fill none -stroke white -strokewidth 20 \
    -draw 'stroke-linecap round stroke-linejoin round polyline 60,148 60,204 196,204 196,148' \
    -strip -define png:exclude-chunks=date,time \
    -write "png32:$tmp/256.png" \
    -write mpr:master +delete \
    $scaled \
    "ico:$tmp/small.ico"

# Splice the PNG in as a twelfth image: the directory grows by one 16-byte
# entry, so every existing image moves up by 16 bytes.
byte() { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' \n'; }
u16() { echo $(($(byte "$1" "$2") | $(byte "$1" $(($2 + 1))) << 8)); }
u32() { echo $(($(u16 "$1" "$2") | $(u16 "$1" $(($2 + 2))) << 16)); }
# shellcheck disable=SC2059  # the format is built to hold the two bytes
put16() { printf "$(printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)))"; }
put32() { put16 $(($1 & 65535)); put16 $(($1 >> 16 & 65535)); }

ico=$tmp/small.ico
count=$(u16 "$ico" 4)
if [ "$count" -ne 11 ]; then
    echo "$0: expected 11 images from convert, got $count" >&2
    exit 1
fi
ico_size=$(wc -c <"$ico" | tr -d ' ')
png_size=$(wc -c <"$tmp/256.png" | tr -d ' ')

{
    put16 0; put16 1; put16 12
    i=0
    while [ "$i" -lt "$count" ]; do
        e=$((6 + 16 * i))
        head -c $((e + 12)) "$ico" | tail -c 12
        put32 $(($(u32 "$ico" $((e + 12))) + 16))
        i=$((i + 1))
    done
    # 256 is written as 0 in the one-byte width and height fields.
    printf '\000\000\000\000'; put16 1; put16 32; put32 "$png_size"; put32 $((ico_size + 16))
    tail -c $((ico_size - 6 - 16 * count)) "$ico"
    cat "$tmp/256.png"
} >"$tmp/out.ico"

mv -f "$tmp/out.ico" "$out"
