#!/usr/bin/env python3
"""Draws the program's icons and default cover into this folder.

Standard library only. Shapes are signed distance functions (negative inside);
each pixel is sampled on a grid of sub-pixels and the samples are averaged,
which gives the anti-aliasing. Run from anywhere: python3 make-icons.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


# --- PNG output -------------------------------------------------------------

def write_png(path, width, height, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


# --- Shapes -----------------------------------------------------------------

def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ellipse(cx, cy, rx, ry, angle=0.0):
    # Not an exact distance, but the sign is right and the scale is close,
    # which is all that filling and small outlines need.
    c, s = math.cos(angle), math.sin(angle)
    k = min(rx, ry)

    def f(x, y):
        dx, dy = x - cx, y - cy
        u, v = dx * c + dy * s, -dx * s + dy * c
        return (math.hypot(u / rx, v / ry) - 1.0) * k
    return f


def rounded_box(x0, y0, x1, y1, r=0.0):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def f(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r
    return f


def segment(ax, ay, bx, by, width):
    half = width / 2
    ex, ey = bx - ax, by - ay
    length2 = ex * ex + ey * ey

    def f(x, y):
        wx, wy = x - ax, y - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / length2))
        return math.hypot(wx - ex * t, wy - ey * t) - half
    return f


def polyline(points, width):
    return union(*[segment(*points[i], *points[i + 1], width) for i in range(len(points) - 1)])


def arc(cx, cy, r, a0, a1, width):
    """Stroke along a circle from angle a0 to a1 (radians, y pointing down)."""
    half = width / 2
    ends = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (a0, a1)]
    span = (a1 - a0) % (2 * math.pi)

    def f(x, y):
        a = math.atan2(y - cy, x - cx)
        if (a - a0) % (2 * math.pi) <= span:
            d = abs(math.hypot(x - cx, y - cy) - r)
        else:
            d = min(math.hypot(x - ex, y - ey) for ex, ey in ends)
        return d - half
    return f


def polygon(points):
    n = len(points)

    def f(x, y):
        d = (x - points[0][0]) ** 2 + (y - points[0][1]) ** 2
        sign = 1.0
        j = n - 1
        for i in range(n):
            px, py = points[i]
            qx, qy = points[j]
            ex, ey = qx - px, qy - py
            wx, wy = x - px, y - py
            t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
            bx, by = wx - ex * t, wy - ey * t
            d = min(d, bx * bx + by * by)
            above, below, left = y >= py, y < qy, ex * wy > ey * wx
            if (above and below and left) or (not above and not below and not left):
                sign = -sign
            j = i
        return sign * math.sqrt(d)
    return f


def arrow_head(tip_x, tip_y, direction, length, half_width):
    dx, dy = math.cos(direction), math.sin(direction)
    bx, by = tip_x - dx * length, tip_y - dy * length
    return polygon([(tip_x, tip_y), (bx - dy * half_width, by + dx * half_width),
                    (bx + dy * half_width, by - dx * half_width)])


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def subtract(shape, cut):
    return lambda x, y: max(shape(x, y), -cut(x, y))


def grow(shape, amount):
    return lambda x, y: shape(x, y) - amount


def rotated(shape, cx, cy, angle):
    c, s = math.cos(-angle), math.sin(-angle)

    def f(x, y):
        dx, dy = x - cx, y - cy
        return shape(cx + dx * c - dy * s, cy + dx * s + dy * c)
    return f


# --- Colours ----------------------------------------------------------------

def rgb(hex_text, alpha=255):
    v = int(hex_text.lstrip("#"), 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255, alpha)


def vertical_gradient(top_y, bottom_y, top, bottom):
    def f(x, y):
        t = max(0.0, min(1.0, (y - top_y) / (bottom_y - top_y)))
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))
    return f


# --- Canvas -----------------------------------------------------------------

class Canvas:
    def __init__(self, size, samples=4):
        self.size = size
        self.samples = samples
        self.layers = []

    def fill(self, shape, colour):
        paint = colour if callable(colour) else (lambda x, y, c=colour: c)
        self.layers.append(lambda x, y: paint(x, y) if shape(x, y) <= 0 else None)

    def paint(self, painter):
        """painter(x, y) -> (r, g, b, a) or None, for shading that is not a flat fill."""
        self.layers.append(painter)

    def render(self):
        n = self.samples
        offsets = [(i + 0.5) / n for i in range(n)]
        count = n * n
        rows = []
        for py in range(self.size):
            row = bytearray()
            for px in range(self.size):
                acc_r = acc_g = acc_b = acc_a = 0.0
                for oy in offsets:
                    for ox in offsets:
                        x, y = px + ox, py + oy
                        r = g = b = a = 0.0  # premultiplied, 0..1
                        for layer in self.layers:
                            c = layer(x, y)
                            if c is None:
                                continue
                            ca = c[3] / 255.0
                            keep = 1.0 - ca
                            r = c[0] / 255.0 * ca + r * keep
                            g = c[1] / 255.0 * ca + g * keep
                            b = c[2] / 255.0 * ca + b * keep
                            a = ca + a * keep
                        acc_r += r
                        acc_g += g
                        acc_b += b
                        acc_a += a
                alpha = acc_a / count
                if alpha <= 0.0:
                    row += b"\x00\x00\x00\x00"
                    continue
                row += bytes(min(255, round(v / acc_a * 255)) for v in (acc_r, acc_g, acc_b))
                row.append(min(255, round(alpha * 255)))
            rows.append(row)
        return rows

    def save(self, name):
        write_png(os.path.join(HERE, name), self.size, self.size, self.render())
        print("wrote", name)


# --- Transport buttons (32 x 32) --------------------------------------------

GLYPH = rgb("#F2F2F2")
# A soft dark rim keeps the light glyph readable on the yellow and green highlights.
RIM = rgb("#000000", 150)


def transport_icon(name, glyph):
    canvas = Canvas(32, samples=6)
    canvas.fill(grow(glyph, 1.2), RIM)
    canvas.fill(glyph, GLYPH)
    canvas.save(name)


def skip_glyph(pointing_left):
    def mirror(x):
        return x if pointing_left else 32 - x
    bar = rounded_box(min(mirror(6), mirror(10)), 8, max(mirror(6), mirror(10)), 24, 1.2)
    triangle = grow(polygon([(mirror(12), 16), (mirror(25), 8.6), (mirror(25), 23.4)]), 1.0)
    return union(bar, triangle)


def repeat_glyph():
    stroke = 2.6
    top = union(segment(7, 18, 7, 14, stroke), arc(12, 14, 5, math.pi, 1.5 * math.pi, stroke),
                segment(12, 9, 21, 9, stroke), arrow_head(27, 9, 0.0, 6.5, 4.6))
    bottom = union(segment(25, 14.5, 25, 18, stroke), arc(20, 18, 5, 0.0, 0.5 * math.pi, stroke),
                   segment(20, 23, 11, 23, stroke), arrow_head(5, 23, math.pi, 6.5, 4.6))
    return union(top, bottom)


def shuffle_glyph():
    stroke = 2.6
    rising = polyline([(4, 22), (10, 22), (19, 10), (22, 10)], stroke)
    falling = polyline([(4, 10), (10, 10), (19, 22), (22, 22)], stroke)
    crossing = segment(10, 22, 19, 10, stroke)
    falling = subtract(falling, grow(crossing, 1.6))
    heads = union(arrow_head(28, 10, 0.0, 6.5, 4.6), arrow_head(28, 22, 0.0, 6.5, 4.6))
    return union(rising, falling, heads)


def transport_icons():
    transport_icon("prev.png", skip_glyph(pointing_left=True))
    transport_icon("next.png", skip_glyph(pointing_left=False))
    transport_icon("play.png", grow(polygon([(10, 7.5), (10, 24.5), (25, 16)]), 1.2))
    transport_icon("pause.png", union(rounded_box(8.5, 7, 13.5, 25, 1.4),
                                      rounded_box(18.5, 7, 23.5, 25, 1.4)))
    transport_icon("repeat.png", repeat_glyph())
    transport_icon("shuffle.png", shuffle_glyph())


# --- Player menu icons (48 x 48) --------------------------------------------

def note_icon():
    canvas = Canvas(48)
    tilt = -0.35
    heads = union(ellipse(14.5, 36.5, 6.6, 4.8, tilt), ellipse(34.5, 32.5, 6.6, 4.8, tilt))
    stems = union(rounded_box(18.2, 11, 21.2, 36, 0.5), rounded_box(38.2, 7, 41.2, 32, 0.5))
    beam = polygon([(18.2, 10.5), (41.2, 5.5), (41.2, 12.5), (18.2, 17.5)])
    note = union(heads, stems, beam)
    canvas.fill(note, vertical_gradient(5, 42, rgb("#B9A8FF"), rgb("#7A5CE6")))
    canvas.save("itunes.png")


def streaming_icon():
    canvas = Canvas(48)
    cloud = union(circle(15.5, 28, 8.5), circle(26, 20.5, 11), circle(35.5, 28.5, 7.5),
                  rounded_box(7, 25, 43, 37, 6))
    canvas.fill(cloud, vertical_gradient(9, 37, rgb("#7CC4FF"), rgb("#2F7FD8")))
    canvas.fill(grow(polygon([(21.5, 21), (21.5, 33), (31, 27)]), 0.8), rgb("#FFFFFF"))
    canvas.save("spotify.png")


def waveform_icon():
    canvas = Canvas(48)
    heights = [8, 16, 26, 36, 42, 32, 20, 28, 14, 6]
    step = 4.3
    left = 24 - step * (len(heights) - 1) / 2
    bars = union(*[segment(left + i * step, 24 - h / 2 + 1.4, left + i * step, 24 + h / 2 - 1.4, 2.9)
                   for i, h in enumerate(heights)])
    canvas.fill(bars, vertical_gradient(3, 45, rgb("#FFB347"), rgb("#F0641E")))
    canvas.save("audacious.png")


def server_icon():
    canvas = Canvas(48)
    body = rounded_box(6, 5, 36, 43, 4)
    canvas.fill(body, vertical_gradient(5, 43, rgb("#8393A8"), rgb("#4A5668")))
    for top in (9, 21, 33):
        canvas.fill(rounded_box(9, top, 33, top + 7, 1.5), rgb("#2B3340"))
        canvas.fill(circle(29, top + 3.5, 1.6), rgb("#5BE37D"))
        canvas.fill(union(segment(12.5, top + 2.3, 22, top + 2.3, 1.1),
                          segment(12.5, top + 4.7, 22, top + 4.7, 1.1)), rgb("#6C7A8E"))
    badge = circle(35, 35, 11)
    canvas.fill(grow(badge, 1.5), rgb("#1B2029"))
    canvas.fill(badge, vertical_gradient(24, 46, rgb("#FFD166"), rgb("#F5A524")))
    note = union(ellipse(32.2, 39.5, 3.6, 2.7, -0.35), rounded_box(34.3, 28, 36.1, 39.5, 0.4),
                 polygon([(34.5, 28), (41, 31.2), (41, 34.2), (34.5, 31)]))
    canvas.fill(note, rgb("#2B2417"))
    canvas.save("mpd.png")


def remote_icon():
    canvas = Canvas(48)
    body = rounded_box(13, 2.5, 35, 45.5, 7.5)
    canvas.fill(body, rgb("#A9BDE6"))
    canvas.fill(grow(body, -1.6), vertical_gradient(3, 45, rgb("#3C5282"), rgb("#1F2A47")))
    button = circle(24, 15.5, 7.8)
    canvas.fill(button, vertical_gradient(8, 23, rgb("#4FE0C8"), rgb("#1FA58E")))
    canvas.fill(grow(polygon([(21.6, 11.6), (21.6, 19.4), (28.2, 15.5)]), 0.7), rgb("#FFFFFF"))
    for cx in (19.5, 28.5):
        for cy in (29.5, 37.5):
            canvas.fill(rounded_box(cx - 2.9, cy - 2.4, cx + 2.9, cy + 2.4, 1.5), rgb("#C9D6F0"))
    canvas.save("icon48.png")


def gear_icon():
    canvas = Canvas(48)
    teeth = 8
    tooth = rounded_box(20.5, 2.5, 27.5, 14, 1.6)
    gear = union(circle(24, 24, 15.5), *[rotated(tooth, 24, 24, 2 * math.pi * i / teeth)
                                          for i in range(teeth)])
    gear = subtract(gear, circle(24, 24, 6.5))
    canvas.fill(gear, vertical_gradient(3, 45, rgb("#E4E9EF"), rgb("#98A3B1")))
    canvas.fill(subtract(circle(24, 24, 10.5), circle(24, 24, 8.8)), rgb("#7D8896"))
    canvas.save("gear48.png")


# --- Default cover (256 x 256) ----------------------------------------------

def vinyl_disc():
    canvas = Canvas(256, samples=4)
    cx = cy = 128.0
    outer, label, hole = 125.0, 44.0, 4.5
    track_gaps = (66.0, 83.0, 99.0, 112.0)

    def disc(x, y):
        dx, dy = x - cx, y - cy
        r = math.hypot(dx, dy)
        if r > outer or r < hole:
            return None
        if r < label:
            return label_colour(r)
        angle = math.atan2(dy, dx)
        # Light falling across the record: two opposite bright wedges.
        sheen = max(0.0, math.cos(2 * (angle + math.pi / 4))) ** 4
        shade = 20.0 + 34.0 * sheen
        if r > outer - 2.5:
            shade += 16.0  # raised rim
        elif r < 50.0 or r > 119.0:
            shade += 3.0  # smooth run-out and lead-in
        elif any(abs(r - g) < 0.9 for g in track_gaps):
            shade += 10.0 + 20.0 * sheen
        else:
            shade += (4.0 + 10.0 * sheen) * math.sin(r * 2 * math.pi / 1.7)
        v = max(0.0, min(255.0, shade))
        return (v, v, v * 1.04, 255)

    def label_colour(r):
        if r > label - 1.2:
            return rgb("#7A2E20")
        if abs(r - 35.0) < 0.7:
            return rgb("#F3C98B")
        if r < 8.0:
            return rgb("#B84A30")
        t = r / label
        top, bottom = (232, 104, 64), (196, 76, 46)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom)) + (255,)

    canvas.paint(disc)
    canvas.save("disk2.png")


if __name__ == "__main__":
    transport_icons()
    note_icon()
    streaming_icon()
    waveform_icon()
    server_icon()
    remote_icon()
    gear_icon()
    vinyl_disc()
