#!/usr/bin/env python3
"""Draws the six notification-area icons of the client as PNG files.

Pure Python (zlib only), so anyone can regenerate them:

    python3 resources/icons/make_icons.py

Every icon is the same sand-coloured envelope with a red postage stamp in
its top right corner; the state is told by a round badge at the bottom
right (none for the normal state). Shapes are signed distance functions
and each pixel's coverage comes from its distance to the edge, so the
pictures are anti-aliased at every size without supersampling. Each size
is drawn on its own pixel grid (strokes stay at least one pixel wide), so
the 16 px pictures stay crisp instead of being scaled down from a big one.
"""

import math
import os
import struct
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128)
HERE = os.path.dirname(os.path.abspath(__file__))

# Colours (r, g, b).
OUTLINE = (74, 50, 26)
PAPER = (246, 228, 186)
FLAP = (166, 124, 72)
STAMP = (196, 78, 52)
STAMP_EDGE = (255, 246, 226)
GREY_OUTLINE = (70, 70, 70)
GREY_PAPER = (206, 206, 206)
GREY_FLAP = (132, 132, 132)
GREY_STAMP = (150, 150, 150)
WHITE = (255, 255, 255)

BADGES = {
    2: (46, 140, 62),    # good mail waiting: green with a check mark
    3: (108, 72, 178),   # preview ready: violet with a magnifier
    4: (222, 124, 24),   # working: orange with an hourglass
    5: (200, 40, 40),    # no connection: red with a cross
    6: (38, 104, 196),   # message: blue with an "i"
}


# --- signed distance functions (negative inside), in pixel units ---------

def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sd_round_box(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_segment(px, py, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half_width


def sd_polyline(px, py, points, half_width):
    return min(sd_segment(px, py, *points[i], *points[i + 1], half_width)
               for i in range(len(points) - 1))


def sd_polygon(px, py, points):
    d = float("inf")
    inside = False
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        d = min(d, sd_segment(px, py, ax, ay, bx, by, 0.0))
        if (ay > py) != (by > py) and px < (bx - ax) * (py - ay) / (by - ay) + ax:
            inside = not inside
    return -d if inside else d


# --- canvas -----------------------------------------------------------------

class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]

    def fill(self, sdf, colour, alpha=1.0):
        """Paints colour over every pixel by its coverage of the shape."""
        r, g, b = (c / 255.0 for c in colour)
        for y in range(self.size):
            row = self.pixels[y]
            for x in range(self.size):
                cover = 0.5 - sdf(x + 0.5, y + 0.5)
                if cover <= 0:
                    continue
                a = min(cover, 1.0) * alpha
                dr, dg, db, da = row[x]
                out_a = a + da * (1 - a)
                if out_a <= 0:
                    continue
                row[x] = ((r * a + dr * da * (1 - a)) / out_a,
                          (g * a + dg * da * (1 - a)) / out_a,
                          (b * a + db * da * (1 - a)) / out_a,
                          out_a)

    def png(self):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes(int(round(max(0.0, min(1.0, v)) * 255)) for v in (r, g, b, a))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# --- the pictures -----------------------------------------------------------

def draw_icon(number, size):
    c = Canvas(size)
    s = size / 16.0                      # design grid is 16 x 16
    line = max(1.0, round(s))            # outline width in pixels
    grey = number == 5

    # Envelope: a rounded body with a darker outline.
    x0, y0, x1, y1 = 0.5 * s, 2.5 * s, 15.5 * s, 12.5 * s
    radius = 1.2 * s
    c.fill(lambda px, py: sd_round_box(px, py, x0, y0, x1, y1, radius),
           GREY_OUTLINE if grey else OUTLINE)
    c.fill(lambda px, py: sd_round_box(px, py, x0 + line, y0 + line, x1 - line, y1 - line,
                                       max(radius - line, 0.0)),
           GREY_PAPER if grey else PAPER)

    # The flap: a V from the top corners to the middle of the envelope.
    flap = [(x0 + line * 1.2, y0 + line * 1.2), (8.0 * s, 8.1 * s), (x1 - line * 1.2, y0 + line * 1.2)]
    c.fill(lambda px, py: sd_polyline(px, py, flap, line * 0.55), GREY_FLAP if grey else FLAP)

    # The postage stamp: a small square with a light perforated border.
    sx0, sy0, sx1, sy1 = 10.6 * s, 4.0 * s, 13.8 * s, 7.2 * s
    c.fill(lambda px, py: sd_round_box(px, py, sx0, sy0, sx1, sy1, 0.3 * s), STAMP_EDGE)
    inset = max(0.6 * s, 1.0) if size >= 24 else 0.0
    c.fill(lambda px, py: sd_round_box(px, py, sx0 + inset, sy0 + inset, sx1 - inset,
                                       sy1 - inset, 0.2 * s),
           GREY_STAMP if grey else STAMP)

    if number in BADGES:
        draw_badge(c, number, s, line)
    return c


def draw_badge(c, number, s, line):
    cx, cy, r = 11.6 * s, 11.8 * s, 4.1 * s
    colour = BADGES[number]
    # A white ring keeps the badge apart from the envelope on any background.
    c.fill(lambda px, py: sd_circle(px, py, cx, cy, r + line * 0.8), (255, 255, 255))
    c.fill(lambda px, py: sd_circle(px, py, cx, cy, r), colour)
    w = max(1.0, 1.15 * s) / 2           # half width of the white strokes

    if number == 2:      # check mark
        pts = [(cx - 2.3 * s, cy + 0.1 * s), (cx - 0.7 * s, cy + 1.7 * s), (cx + 2.3 * s, cy - 1.6 * s)]
        c.fill(lambda px, py: sd_polyline(px, py, pts, w), WHITE)
    elif number == 3:    # magnifier
        gx, gy, gr = cx - 0.6 * s, cy - 0.6 * s, 1.7 * s
        c.fill(lambda px, py: abs(sd_circle(px, py, gx, gy, gr)) - w * 0.85, WHITE)
        c.fill(lambda px, py: sd_segment(px, py, gx + gr * 0.75, gy + gr * 0.75,
                                         cx + 2.5 * s, cy + 2.5 * s, w), WHITE)
    elif number == 4:    # hourglass
        top = [(cx - 2.0 * s, cy - 2.6 * s), (cx + 2.0 * s, cy - 2.6 * s), (cx, cy)]
        bottom = [(cx, cy), (cx + 2.0 * s, cy + 2.6 * s), (cx - 2.0 * s, cy + 2.6 * s)]
        c.fill(lambda px, py: sd_polygon(px, py, top), WHITE)
        c.fill(lambda px, py: sd_polygon(px, py, bottom), WHITE)
    elif number == 5:    # cross
        d = 1.8 * s
        c.fill(lambda px, py: min(sd_segment(px, py, cx - d, cy - d, cx + d, cy + d, w),
                                  sd_segment(px, py, cx - d, cy + d, cx + d, cy - d, w)), WHITE)
    elif number == 6:    # "i"
        c.fill(lambda px, py: sd_circle(px, py, cx, cy - 2.1 * s, max(0.75 * s, 0.7)), WHITE)
        c.fill(lambda px, py: sd_segment(px, py, cx, cy - 0.5 * s, cx, cy + 2.5 * s, w), WHITE)


def main():
    for number in range(1, 7):
        for size in SIZES:
            path = os.path.join(HERE, "icon%d_%d.png" % (number, size))
            with open(path, "wb") as f:
                f.write(draw_icon(number, size).png())


if __name__ == "__main__":
    main()
