#!/usr/bin/env python3
"""Generates src/gfx/font.cpp, the built-in 8x16 font, from an X11 PCF bitmap font.

Needs only the Python 3 standard library: the PCF file is parsed here (no pcf2bdf).
The source is misc-fixed 8x13 from Debian's xfonts-base (public domain, see
src/gfx/FONT-LICENSE). Each 13-row glyph is placed in the 16-row cell with one blank row
above and two below, so the baseline sits on row 12 of the cell.

    python3 tools/make_font.py                      # rewrite src/gfx/font.cpp
    python3 tools/make_font.py --show 'Ag@'         # print glyphs as ASCII art, write nothing
    python3 tools/make_font.py --font F --out O     # another source or destination
    python3 tools/make_font.py --check              # exit 1 if font.cpp is not what it makes
"""

import argparse
import gzip
import os
import struct
import sys

CELL_WIDTH = 8
CELL_HEIGHT = 16
ROWS_ABOVE = 1  # blank rows above the font's ascent
FIRST, LAST = 0x20, 0x7E

DEFAULT_FONT = "/usr/share/fonts/X11/misc/8x13.pcf.gz"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(ROOT, "src", "gfx", "font.cpp")

# PCF table types and format bits (X.Org libXfont, pcf.h).
PCF_PROPERTIES = 1 << 0
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8
PCF_GLYPH_PAD_MASK = 3
PCF_BYTE_MASK = 1 << 2  # set: most significant byte first
PCF_BIT_MASK = 1 << 3  # set: most significant bit first
PCF_SCAN_UNIT_MASK = 3 << 4
PCF_COMPRESSED_METRICS = 0x100


class Reader:
    """Reads one PCF table, whose own format word says its byte order."""

    def __init__(self, data, offset):
        self.data = data
        self.pos = offset
        self.format = struct.unpack_from("<I", data, offset)[0]
        self.pos += 4
        self.order = ">" if self.format & PCF_BYTE_MASK else "<"

    def take(self, code):
        value = struct.unpack_from(self.order + code, self.data, self.pos)
        self.pos += struct.calcsize(code)
        return value[0]


def read_tables(data):
    if data[:4] != b"\x01fcp":
        sys.exit("not a PCF file")
    count = struct.unpack_from("<I", data, 4)[0]
    tables = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from("<IIII", data, 8 + 16 * i)
        tables[kind] = offset
    return tables


def read_properties(data, offset):
    r = Reader(data, offset)
    n = r.take("i")
    raw = [(r.take("i"), r.take("b"), r.take("i")) for _ in range(n)]
    r.pos += (4 - n % 4) % 4
    r.take("i")  # size of the string pool
    pool = r.pos

    def string_at(at):
        end = data.index(b"\0", pool + at)
        return data[pool + at:end].decode("latin-1")

    return {string_at(name): string_at(value) if is_string else value
            for name, is_string, value in raw}


def read_ascent_descent(data, offset):
    """The font's ascent and descent, from an accelerator table (after eight flag bytes)."""
    r = Reader(data, offset)
    r.pos += 8
    return r.take("i"), r.take("i")


def read_metrics(data, offset):
    r = Reader(data, offset)
    metrics = []
    if r.format & PCF_COMPRESSED_METRICS:
        for _ in range(r.take("h")):
            lsb, rsb, width, ascent, descent = (r.take("B") - 0x80 for _ in range(5))
            metrics.append((lsb, rsb, width, ascent, descent))
    else:
        for _ in range(r.take("i")):
            lsb, rsb, width, ascent, descent, _attr = (r.take("h") for _ in range(6))
            metrics.append((lsb, rsb, width, ascent, descent))
    return metrics


def read_bitmaps(data, offset, metrics):
    """Each glyph as a list of rows, each row a list of 0/1 from its left bearing on."""
    r = Reader(data, offset)
    count = r.take("i")
    offsets = [r.take("i") for _ in range(count)]
    r.pos += 16  # the four padded sizes
    start = r.pos
    pad = 1 << (r.format & PCF_GLYPH_PAD_MASK)
    unit = 1 << ((r.format & PCF_SCAN_UNIT_MASK) >> 4)
    msb_bit = bool(r.format & PCF_BIT_MASK)
    msb_byte = bool(r.format & PCF_BYTE_MASK)
    glyphs = []
    for index, (lsb, rsb, _w, ascent, descent) in enumerate(metrics):
        width = rsb - lsb
        stride = ((width + 7) // 8 + pad - 1) // pad * pad
        rows = []
        for row in range(ascent + descent):
            at = start + offsets[index] + row * stride
            line = bytearray(data[at:at + stride])
            if msb_bit != msb_byte and unit > 1:  # bytes stored in the other order per unit
                for u in range(0, stride, unit):
                    line[u:u + unit] = line[u:u + unit][::-1]
            bits = []
            for col in range(width):
                byte = line[col // 8]
                bit = 7 - col % 8 if msb_bit else col % 8
                bits.append((byte >> bit) & 1)
            rows.append(bits)
        glyphs.append(rows)
    return glyphs


def read_encodings(data, offset):
    r = Reader(data, offset)
    min2, max2, min1, max1, _default = (r.take("h") for _ in range(5))
    codes = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            index = r.take("H")
            if index != 0xFFFF:
                codes[(b1 << 8) | b2] = index
    return codes


def load_cells(path):
    """The 95 printable ASCII glyphs as CELL_HEIGHT bytes each, bit 7 the leftmost pixel."""
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    tables = read_tables(data)
    props = read_properties(data, tables[PCF_PROPERTIES])
    metrics = read_metrics(data, tables[PCF_METRICS])
    glyphs = read_bitmaps(data, tables[PCF_BITMAPS], metrics)
    codes = read_encodings(data, tables[PCF_BDF_ENCODINGS])
    accelerators = tables.get(PCF_BDF_ACCELERATORS, tables.get(PCF_ACCELERATORS))
    font_ascent, font_descent = read_ascent_descent(data, accelerators)
    if ROWS_ABOVE + font_ascent + font_descent > CELL_HEIGHT:
        sys.exit(f"font is {font_ascent + font_descent} rows high, cell is {CELL_HEIGHT}")
    baseline = ROWS_ABOVE + font_ascent
    cells = []
    for code in range(FIRST, LAST + 1):
        lsb, _rsb, _w, ascent, _descent = metrics[codes[code]]
        cell = [0] * CELL_HEIGHT
        for row, bits in enumerate(glyphs[codes[code]]):
            y = baseline - ascent + row
            for col, bit in enumerate(bits):
                x = lsb + col
                if not bit:
                    continue
                if not (0 <= x < CELL_WIDTH and 0 <= y < CELL_HEIGHT):
                    sys.exit(f"glyph {code:#x} does not fit the {CELL_WIDTH}x{CELL_HEIGHT} cell")
                cell[y] |= 0x80 >> x
        cells.append(cell)
    return props, cells


def show(cells, text):
    for ch in text:
        print(f"{ch!r}:")
        for row in cells[ord(ch) - FIRST]:
            print("  |" + "".join("#" if row & (0x80 >> x) else "." for x in range(8)) + "|")


def emit(props, cells, source):
    out = [
        "// font: the built-in 8x16 bitmap font, constant data compiled in (no file to load).",
        "// GENERATED by tools/make_font.py from " + os.path.basename(source) + "; do not edit.",
        "// Source font: " + props.get("FONT", "?"),
        "// Licence of the glyphs: src/gfx/FONT-LICENSE.",
        '#include "font.h"',
        "",
        "// One row per byte, top row first, bit 7 the leftmost pixel.",
        f"static const uint8_t GLYPHS[{LAST - FIRST + 1}][FONT_HEIGHT] = {{",
    ]
    for code, cell in zip(range(FIRST, LAST + 1), cells):
        name = "'\\''" if chr(code) == "'" else "'\\\\'" if chr(code) == "\\" else f"'{chr(code)}'"
        top = ", ".join(f"0x{b:02X}" for b in cell[:8])
        bottom = ", ".join(f"0x{b:02X}" for b in cell[8:])
        out.append(f"    {{{top},  // {name}")
        out.append(f"     {bottom}}},")
    out += [
        "};",
        "",
        "static const uint8_t BLANK[FONT_HEIGHT] = {};",
        "",
        "const uint8_t *font_glyph(unsigned char c) {",
        f"    return c >= {FIRST:#04x} && c <= {LAST:#04x} ? GLYPHS[c - {FIRST:#04x}] : BLANK;",
        "}",
        "",
    ]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--font", default=DEFAULT_FONT)
    parser.add_argument("--out", default=DEFAULT_OUT)
    parser.add_argument("--show", metavar="CHARS", help="print these glyphs and write nothing")
    parser.add_argument("--check", action="store_true",
                        help="compare with --out instead of writing it; exit 1 if they differ")
    args = parser.parse_args()
    props, cells = load_cells(args.font)
    if args.show is not None:
        show(cells, args.show)
        return
    text = emit(props, cells, args.font)
    if args.check:
        with open(args.out) as f:
            if f.read() != text:
                sys.exit(f"{args.out} differs from what {args.font} makes: run tools/make_font.py")
        print(f"{args.out} is up to date")
        return
    with open(args.out, "w") as f:
        f.write(text)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
