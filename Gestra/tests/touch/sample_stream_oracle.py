#!/usr/bin/env python3
"""Writes the golden sample streams (versions 0 to 3) and the text dumps of
the samples read back from them, from the stream layout alone.

Usage: sample_stream_oracle.py <folder>
Writes sample-v<N>.bin and sample-v<N>.txt for N in 0..3 into the folder.
"""
import struct
import sys

PEN_CODE = 0xFFFFFFFFFFD00D1E


def i32(v):
    return b",i\0\0" + struct.pack("<i", v)


def i64(v):
    return b",l\0\0" + struct.pack("<q", v)


def f32(v):
    return b",f\0\0" + struct.pack("<f", v)


def v2(x, y):
    return b",f2\0" + struct.pack("<ff", x, y)


def string(text):
    raw = text.encode() + b"\0"
    raw += b"\0" * (-len(raw) % 4)
    return b",s\0\0" + raw


def signed64(v):
    return v - (1 << 64) if v >= (1 << 63) else v


# The sample: a hand (20) of two fingers (10, 11), a free finger (12), a pen
# (30) with flags 17, a square marker (40) and a circle marker (41).
INDEX = 4660
FINGERS = [
    dict(id=10, hand=20, count=1, q=0.5, init=(1.0, 2.0), loc=(1.5, 2.5), raw=(15.0, 25.0), motion=(0.25, -0.25), tip=(0.0, 1.0)),
    dict(id=11, hand=20, count=2, q=0.75, init=(3.0, 4.0), loc=(3.5, 4.5), raw=(35.0, 45.0), motion=(0.5, 0.5), tip=(1.0, 0.0)),
    dict(id=12, hand=-1, count=3, q=1.0, init=(5.0, 6.0), loc=(5.5, 6.5), raw=(55.0, 65.0), motion=(-1.0, 2.0), tip=(0.5, 0.5)),
]
HAND = dict(id=20, count=4, loc=(100.5, 200.25), fingers=[0, 1])
PEN = dict(id=30, count=2, loc=(300.0, 400.0), flags=17, raw=(3.0, 4.0), pressure=0.75)
SQUARE = dict(id=40, code=1234, count=6, loc=(50.0, 60.0), rotation=0.5,
              corners=[(49.0, 59.0), (51.0, 59.0), (51.0, 61.0), (49.0, 61.0)])
CIRCLE = dict(id=41, code=99, count=7, loc=(70.0, 80.0), rotation=1.25)


def basic(m):
    return v2(*m["loc"]) + i64(signed64(m["code"])) + i64(m["id"]) + i32(m["count"]) + f32(m["rotation"])


def square_marker(m):
    return basic(m) + b"".join(v2(*c) for c in m["corners"]) + i32(1)


def pen_as_square(p):
    m = dict(id=p["id"], code=PEN_CODE, count=p["count"], loc=p["loc"], rotation=0.0, corners=[p["loc"]] * 4)
    return m


def pen_as_marker(p):
    return dict(id=p["id"], code=PEN_CODE, count=p["count"], loc=p["loc"], rotation=0.0)


def stream(version):
    out = i32(-2023406815) + i32(1 if version < 2 else 2) + i64(INDEX)
    out += i32(len(FINGERS))
    for position, f in enumerate(FINGERS):
        out += i32(1) + i32(f["count"]) + i64(f["id"]) + i64(f["hand"]) + i32(position) + f32(f["q"])
        out += v2(*f["init"]) + v2(*f["loc"]) + v2(*f["raw"]) + v2(*f["motion"]) + v2(*f["tip"])
    out += i32(1) + i32(1) + i32(HAND["count"]) + i64(HAND["id"]) + v2(*HAND["loc"])
    out += i32(len(HAND["fingers"])) + b"".join(i32(i) for i in HAND["fingers"])
    if version >= 2:
        out += i32(1)
        if version >= 3:
            out += i32(3) + i32(PEN["count"]) + i64(PEN["id"]) + v2(*PEN["loc"]) + i32(PEN["flags"])
            out += v2(*PEN["raw"]) + f32(PEN["pressure"])
        else:
            out += i32(1) + i32(PEN["count"]) + i64(PEN["id"]) + v2(*PEN["loc"])
    # Sections in byte order of their names: CircleTracker, SquareMarkerTracker.
    out += i32(3 if version == 1 else 2)
    out += string("CircleTracker") + string("CircleTracker") + i32(1) + string("CircleMarker") + basic(CIRCLE)
    squares = [SQUARE] + ([pen_as_square(PEN)] if version == 0 else [])
    out += string("SquareMarkerTracker") + i32(0x74ABC8) + i32(len(squares))
    out += b"".join(square_marker(m) for m in squares)
    if version == 1:
        out += string("PenTracker") + string("PenTracker") + i32(1) + string("PenMarker") + basic(pen_as_marker(PEN))
    return out


def dump(version):
    """The text dump of the sample read back from the stream of `version`."""
    # Markers in the order of the stream's sections, then within each section.
    markers = [(CIRCLE, "CircleTracker"), (SQUARE, "SquareMarkerTracker")]
    if version == 0:
        markers.append((pen_as_square(PEN), "SquareMarkerTracker"))
    if version == 1:
        markers.append((pen_as_marker(PEN), "PenTracker"))
    pens = [PEN] if version >= 2 else []

    def finger_line(f):
        return "FINGER %d sampleCount = %d loc = [%.2f %.2f] q = %.2f\n" % (f["id"], f["count"], f["loc"][0], f["loc"][1], f["q"])

    text = "SAMPLE, %d fingers, %d hands, %d markers, %d pens\n" % (len(FINGERS), 1, len(markers), len(pens))
    text += " HAND %d sampleCount = %d, %d fingers\n" % (HAND["id"], HAND["count"], len(HAND["fingers"]))
    for i in HAND["fingers"]:
        text += "  " + finger_line(FINGERS[i])
    for f in FINGERS:
        if f["hand"] != HAND["id"]:
            text += " " + finger_line(f)
    for m, type_name in markers:
        low = m["code"] & 0xFFFFFFFF
        low = low - (1 << 32) if low >= (1 << 31) else low
        text += " MARKER %d, code = %d sampleCount = %d [%.2f %.2f] type = %s\n" % (
            m["id"], low, m["count"], m["loc"][0], m["loc"][1], type_name)
    for p in pens:
        text += " PEN %d, sampleCount = %d [%.2f %.2f]\n" % (p["id"], p["count"], p["loc"][0], p["loc"][1])
    return text


def main():
    folder = sys.argv[1]
    for version in range(4):
        with open("%s/sample-v%d.bin" % (folder, version), "wb") as f:
            f.write(stream(version))
        with open("%s/sample-v%d.txt" % (folder, version), "w") as f:
            f.write(dump(version))


if __name__ == "__main__":
    main()
