#!/usr/bin/env python3
"""Turns core/base/i18n/messages.tsv into the compiled message table.

Each non-comment line of the data file is: key <TAB> English <TAB> Chinese.
The Chinese column may be empty. The generator refuses malformed keys,
duplicate keys, rows without English, and rows whose two texts do not hold the
same placeholders, so a broken catalogue never builds.
"""
import re
import sys
from collections import Counter

KEY_RE = re.compile(r"^[a-z0-9]+(_[a-z0-9]+)*$")


def placeholders(text):
    """The placeholders of a template, read with the same rules as tf_lang."""
    found = []
    i = 0
    while True:
        i = text.find("{", i)
        if i < 0:
            return found
        j = text.find("}", i + 1)
        if j < 0:
            return found
        inner = text[i + 1 : j]
        if inner == "" or re.fullmatch(r"\+?[0-9]+", inner):
            found.append(inner)
            i = j + 1
        else:
            i += 1


def c_literal(text):
    out = ['"']
    for b in text.encode("utf-8"):
        c = chr(b)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def main(src, dst):
    rows = []
    seen = set()
    errors = []
    with open(src, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 3:
                errors.append(f"{src}:{lineno}: expected 3 tab-separated columns, got {len(parts)}")
                continue
            key, en, zh = parts
            if not KEY_RE.match(key) or not 3 <= len(key) <= 33:
                errors.append(f"{src}:{lineno}: bad key {key!r}")
            if key in seen:
                errors.append(f"{src}:{lineno}: duplicate key {key!r}")
            seen.add(key)
            if not en:
                errors.append(f"{src}:{lineno}: {key} has no English text")
            pe = placeholders(en)
            if zh and Counter(pe) != Counter(placeholders(zh)):
                errors.append(f"{src}:{lineno}: {key}: placeholders differ between English and Chinese")
            if "" in pe and any(p != "" for p in pe):
                errors.append(f"{src}:{lineno}: {key}: mixes {{}} and {{N}} placeholders")
            rows.append((key, en, zh))
    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        return 1
    rows.sort(key=lambda r: (len(r[0]), r[0]))
    with open(dst, "w", encoding="utf-8") as out:
        out.write("// Generated from core/base/i18n/messages.tsv by tools/gen_catalogue.py. Do not edit.\n")
        out.write(f"inline constexpr size_t kRowCount = {len(rows)};\n")
        out.write("inline constexpr Row kRows[kRowCount] = {\n")
        for key, en, zh in rows:
            out.write(f"    {{{c_literal(key)}, {c_literal(en)}, {c_literal(zh)}}},\n")
        out.write("};\n")
        # Rows are ordered by key length, then key: index of the first row of each length.
        starts = []
        for length in range(0, 35):
            starts.append(next((k for k, r in enumerate(rows) if len(r[0]) >= length), len(rows)))
        out.write("inline constexpr size_t kLengthStart[35] = {" + ", ".join(map(str, starts)) + "};\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
