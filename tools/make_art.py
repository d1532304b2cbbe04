#!/usr/bin/python3
"""Draws the launcher's background picture and window icon.

    /usr/bin/python3 tools/make_art.py [--out resources] [--preview DIR]

Writes background.bmp (1000 x 666, 24-bit) and icon.bmp (64 x 64, 32-bit
with alpha). The output depends only on this file, Pillow and the Liberation
Sans fonts: every random choice comes from fixed seeds.

The picture carries all static art of the window; the screens draw texts,
state marks and click zones over it. ART below is the one place that fixes
where each painted part sits (design coordinates, left, top, right, bottom).
"""

import argparse
import math
import os
import random
import struct

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

W, H = 1000, 666
SS = 3  # supersampling factor; the picture is drawn 3x larger, then reduced

FONT_DIR = "/usr/share/fonts/truetype/liberation"

# Palette (red, green, blue).
BG_TOP = (9, 24, 32)
BG_BOTTOM = (5, 13, 19)
ACCENT = (52, 226, 236)
PANEL = (2, 19, 27)
FIELD = (0, 24, 34)  # the screens cover painted icons with exactly this
LABEL = (3, 34, 42)
ICON = (137, 178, 192)
ICON_DIM = (86, 128, 140)
BOX = (70, 130, 140)

# Where the painted parts sit.
ART = {
    "title_bar": (0, 0, 1000, 66),
    "logo": (18, 14, 250, 54),
    "btn_gear": (891, 8, 917, 34),
    "btn_min": (921, 8, 947, 34),
    "btn_close": (951, 8, 977, 34),
    "status_pill": (842, 35, 977, 51),  # the status dot sits at (853, 43)
    "rail": (8, 76, 130, 536),
    "rail_items": [106, 142, 177, 212],  # centre lines, zones x 14..124, 34 high
    "rail_icon_x": 36,
    "banner": (140, 76, 526, 286),
    "news_panel": (140, 294, 526, 536),
    "news_cards": [(148, 324, 518, 390), (148, 394, 518, 460), (148, 464, 518, 530)],
    "news_slots": [147, 140, 146],  # picture widths, 56 high, 6 px inside the card
    "server_rows": [(538, 104, 986, 194), (538, 202, 986, 292)],
    "server_pics": [(546, 112, 676, 186), (546, 210, 676, 284)],
    "server_gears": [(962, 124), (962, 222)],
    "account_panel": (538, 302, 752, 532),
    "field_login": (551, 341, 743, 371),
    "field_pass": (551, 382, 743, 411),
    "eye": (714, 384, 741, 409),
    "check": (551, 423, 565, 437),
    "account_button": (551, 454, 743, 492),
    "hero_card": (760, 302, 986, 532),
    "hero_portrait": (776, 336, 846, 406),
    "bottom_bar": (8, 546, 992, 658),
    "download_icon": (40, 590),
    "progress_track": (70, 622, 640, 627),
    "pause_icon": (668, 602),
    "play_button": (716, 562, 982, 642),
}


def S(v):
    return int(round(v * SS))


def box(b):
    return tuple(S(v) for v in b)


def rgba(c, a=255):
    return (c[0], c[1], c[2], a)


def font(bold, size):
    name = "LiberationSans-Bold.ttf" if bold else "LiberationSans-Regular.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), S(size))


class Canvas:
    def __init__(self, w, h, colour):
        self.img = Image.new("RGBA", (S(w), S(h)), rgba(colour))

    def layer(self):
        return Image.new("RGBA", self.img.size, (0, 0, 0, 0))

    def put(self, lay, blur=0):
        if blur:
            lay = lay.filter(ImageFilter.GaussianBlur(S(blur)))
        self.img = Image.alpha_composite(self.img, lay)

    def paste(self, im, at, mask=None):
        lay = self.layer()
        lay.paste(im, (S(at[0]), S(at[1])), mask)
        self.put(lay)


def vgradient(size, top, bottom):
    """RGBA image with a vertical gradient between two RGBA colours."""
    w, h = size
    g = Image.linear_gradient("L").resize((w, h))
    a = Image.new("RGBA", (w, h), top)
    b = Image.new("RGBA", (w, h), bottom)
    return Image.composite(b, a, g)


def hgradient(size, left, right):
    w, h = size
    g = Image.linear_gradient("L").rotate(90, expand=True).transpose(Image.FLIP_LEFT_RIGHT)
    g = g.resize((w, h))
    a = Image.new("RGBA", (w, h), left)
    b = Image.new("RGBA", (w, h), right)
    return Image.composite(b, a, g)


def rrect_mask(size, radius):
    m = Image.new("L", size, 0)
    ImageDraw.Draw(m).rounded_rectangle((0, 0, size[0] - 1, size[1] - 1), radius, fill=255)
    return m


def stroke(d, pts, colour, width):
    """Polyline with round caps and joins."""
    pts = [(S(x), S(y)) for x, y in pts]
    w = S(width)
    d.line(pts, fill=colour, width=w)
    r = w / 2.0
    for x, y in pts:
        d.ellipse((x - r, y - r, x + r, y + r), fill=colour)


def ring(d, cx, cy, r, colour, width):
    d.ellipse(box((cx - r, cy - r, cx + r, cy + r)), outline=colour, width=S(width))


def disc(d, cx, cy, r, colour):
    d.ellipse(box((cx - r, cy - r, cx + r, cy + r)), fill=colour)


def glow_rect(cv, b, radius, colour, alpha, blur, width=None):
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    if width:
        d.rounded_rectangle(box(b), S(radius), outline=rgba(colour, alpha), width=S(width))
    else:
        d.rounded_rectangle(box(b), S(radius), fill=rgba(colour, alpha))
    cv.put(lay, blur)


def glow_disc(cv, cx, cy, r, colour, alpha, blur):
    lay = cv.layer()
    disc(ImageDraw.Draw(lay), cx, cy, r, rgba(colour, alpha))
    cv.put(lay, blur)


# --- Scenery ------------------------------------------------------------------


def ridge(rng, w, base, amp, rough, step):
    """Points of a mountain ridge across width w (design units)."""
    pts = []
    y = base + rng.uniform(-amp, amp) * 0.5
    x = 0.0
    slope = rng.uniform(-1, 1)
    while x <= w + step:
        slope += rng.uniform(-rough, rough)
        slope = max(-1.3, min(1.3, slope))
        y += slope * step * 0.6
        if y < base - amp:
            y, slope = base - amp, abs(slope) * 0.5
        if y > base + amp:
            y, slope = base + amp, -abs(slope) * 0.5
        pts.append((x, y))
        x += step
    return pts


def moon_layer(size, mx, my, mr, colour, sky):
    """A crescent moon with a soft halo, as an RGBA layer."""
    lay = Image.new("RGBA", size, (0, 0, 0, 0))
    halo = Image.new("RGBA", size, (0, 0, 0, 0))
    disc(ImageDraw.Draw(halo), mx, my, mr * 2.4, rgba(colour, 60))
    lay = Image.alpha_composite(lay, halo.filter(ImageFilter.GaussianBlur(S(mr * 0.9))))
    lit = Image.new("L", size, 0)
    disc(ImageDraw.Draw(lit), mx, my, mr, 255)
    shadow = Image.new("L", size, 0)
    disc(ImageDraw.Draw(shadow), mx + mr * 0.45, my - mr * 0.25, mr * 0.92, 255)
    crescent = ImageChops.subtract(lit, shadow)
    dim = ImageChops.multiply(lit, Image.new("L", size, 40))  # earthshine on the dark part
    face = Image.new("RGBA", size, rgba(colour))
    lay.paste(face, (0, 0), ImageChops.lighter(crescent, dim))
    return lay


def aurora(size, w, h, rng, colour, alpha):
    lay = Image.new("RGBA", size, (0, 0, 0, 0))
    d = ImageDraw.Draw(lay)
    for band in range(3):
        y0 = h * rng.uniform(0.12, 0.38)
        amp = h * rng.uniform(0.04, 0.10)
        ph = rng.uniform(0, 6.28)
        k = rng.uniform(1.2, 2.4)
        pts = [(x, y0 + amp * math.sin(ph + k * 6.28 * x / w)) for x in
               [w * i / 60 for i in range(61)]]
        for j, (x, y) in enumerate(pts):
            tall = h * (0.10 + 0.06 * math.sin(ph * 2 + j * 0.4))
            d.line([(S(x), S(y - tall)), (S(x), S(y))], fill=rgba(colour, alpha), width=S(w / 55))
    return lay.filter(ImageFilter.GaussianBlur(S(max(2.0, w / 70))))


def scene(w, h, seed, sky_top, sky_bottom, layers, moon=None, water=False, stars=60,
          crystal=None, northern=None):
    """A small night landscape as an RGBA image at supersampled size."""
    rng = random.Random(seed)
    size = (S(w), S(h))
    im = vgradient(size, rgba(sky_top), rgba(sky_bottom))
    horizon = h * (0.62 if water else 1.0)
    if northern:
        im = Image.alpha_composite(im, aurora(size, w, horizon, rng, northern[0], northern[1]))
    d = ImageDraw.Draw(im, "RGBA")
    for _ in range(stars):
        x, y = rng.uniform(0, w), rng.uniform(0, horizon * 0.75)
        r = rng.choice([0.35, 0.45, 0.6, 0.8])
        disc(d, x, y, r, (200, 240, 248, rng.randint(60, 200)))
    if moon:
        mx, my, mr, mc = moon
        im = Image.alpha_composite(im, moon_layer(size, mx, my, mr, mc, sky_top))
    for i, (base, amp, colour, rough) in enumerate(layers):
        pts = ridge(rng, w, base * horizon, amp * horizon, rough, max(1.5, w / 90))
        top = min(y for _, y in pts)
        poly = [(S(x), S(y)) for x, y in pts] + [(S(w), S(horizon)), (0, S(horizon))]
        mask = Image.new("L", size, 0)
        ImageDraw.Draw(mask).polygon(poly, fill=255)
        lift = tuple(min(255, int(c * 1.9 + 10)) for c in colour)
        fill = Image.new("RGBA", size, rgba(colour))
        band = vgradient((S(w), max(1, S(horizon - top))), rgba(lift), rgba(colour))
        fill.paste(band, (0, S(top)))
        im.paste(fill, (0, 0), mask)
        d = ImageDraw.Draw(im, "RGBA")
        # rim light on the ridge line
        d.line([(S(x), S(y)) for x, y in pts], fill=rgba(ACCENT, 40 + 18 * i), width=S(0.6))
        # low fog after each layer
        fog = vgradient((S(w), S(horizon * 0.35)), (0, 0, 0, 0), rgba(sky_bottom, 80))
        im.paste(fog, (0, S(horizon * 0.65)), fog)
        if crystal and i == 0:
            im = draw_crystal(im, *crystal)
        d = ImageDraw.Draw(im, "RGBA")
    if water:
        top = im.crop((0, 0, S(w), S(horizon)))
        refl = top.transpose(Image.FLIP_TOP_BOTTOM).resize((S(w), S(h) - S(horizon)))
        refl = refl.filter(ImageFilter.GaussianBlur(S(0.6)))
        tint = Image.new("RGBA", refl.size, rgba((4, 30, 40), 120))
        refl = Image.alpha_composite(refl, tint)
        im.paste(refl, (0, S(horizon)))
        d = ImageDraw.Draw(im, "RGBA")
        for k in range(int(h - horizon) // 3):
            y = horizon + 2 + k * 3 + rng.uniform(0, 1.5)
            x0 = rng.uniform(0, w * 0.7)
            d.line([(S(x0), S(y)), (S(x0 + rng.uniform(8, w * 0.3)), S(y))],
                   fill=rgba(ACCENT, rng.randint(10, 40)), width=S(0.5))
        d.line([(0, S(horizon)), (S(w), S(horizon))], fill=rgba(ACCENT, 70), width=S(0.6))
    return im


def draw_crystal(im, cx, cy, ch):
    """A floating shard with a beam and a glow."""
    size = im.size
    glow = Image.new("RGBA", size, (0, 0, 0, 0))
    gd = ImageDraw.Draw(glow)
    disc(gd, cx, cy, ch * 1.1, rgba(ACCENT, 110))
    gd.polygon([(S(cx - ch * 0.10), S(cy)), (S(cx + ch * 0.10), S(cy)), (S(cx + ch * 0.5), 0),
                (S(cx - ch * 0.5), 0)], fill=rgba(ACCENT, 50))
    im = Image.alpha_composite(im, glow.filter(ImageFilter.GaussianBlur(S(ch * 0.45))))
    d = ImageDraw.Draw(im, "RGBA")
    p = {"t": (cx, cy - ch), "r": (cx + ch * 0.30, cy - ch * 0.15), "b": (cx, cy + ch * 0.6),
         "l": (cx - ch * 0.30, cy - ch * 0.15), "m": (cx + ch * 0.04, cy - ch * 0.05)}
    for keys, colour in [(("t", "r", "m"), (190, 252, 255)), (("t", "l", "m"), (96, 226, 236)),
                         (("l", "m", "b"), (30, 140, 156)), (("r", "m", "b"), (54, 190, 204))]:
        d.polygon([(S(p[k][0]), S(p[k][1])) for k in keys], fill=rgba(colour, 245))
    outline = [p["t"], p["r"], p["b"], p["l"], p["t"]]
    d.line([(S(x), S(y)) for x, y in outline], fill=(220, 255, 255, 200), width=S(0.5))
    # small orbiting motes
    for k in range(6):
        a = k * 1.05 + 0.3
        disc(d, cx + math.cos(a) * ch * 0.75, cy + math.sin(a) * ch * 0.35, 0.7,
             (180, 250, 255, 200))
    return im


def framed(cv, im, b, radius, border_alpha=110):
    """Pastes a picture with rounded corners and a thin accent border."""
    size = (S(b[2] - b[0]), S(b[3] - b[1]))
    im = im.resize(size, Image.LANCZOS)
    cv.paste(im, b[:2], rrect_mask(size, S(radius)))
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    d.rounded_rectangle(box(b), S(radius), outline=rgba(ACCENT, border_alpha), width=S(1))
    # a soft sheen at the top edge
    sheen = vgradient((size[0], size[1] // 3), (255, 255, 255, 22), (255, 255, 255, 0))
    m = rrect_mask(size, S(radius)).crop((0, 0, size[0], size[1] // 3))
    lay2 = cv.layer()
    lay2.paste(sheen, (S(b[0]), S(b[1])), ImageChops.multiply(sheen.getchannel("A"), m))
    cv.put(lay2)
    cv.put(lay)


# --- Panels -------------------------------------------------------------------


def panel(cv, b, radius=12, fill_alpha=236, corners=(True, True), shadow=True):
    if shadow:
        glow_rect(cv, (b[0] + 2, b[1] + 8, b[2] + 2, b[3] + 10), radius + 2, (0, 0, 0), 120, 6)
    size = (S(b[2] - b[0]), S(b[3] - b[1]))
    fill = vgradient(size, rgba((4, 27, 37), fill_alpha), rgba(PANEL, fill_alpha))
    lay = cv.layer()
    lay.paste(fill, box(b)[:2], ImageChops.multiply(fill.getchannel("A"),
                                                    rrect_mask(size, S(radius))))
    cv.put(lay)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    d.rounded_rectangle(box(b), S(radius), outline=rgba(ACCENT, 60), width=S(1))
    # brighter top edge fading out to the sides
    inner = size[0] - 2 * S(radius)
    top = hgradient((inner, S(1.2)), rgba(ACCENT, 0), rgba(ACCENT, 150))
    top2 = top.transpose(Image.FLIP_LEFT_RIGHT)
    half = inner // 2
    x0 = S(b[0]) + S(radius)
    lay.paste(top.crop((0, 0, half, top.size[1])), (x0, S(b[1])))
    lay.paste(top2.crop((half, 0, inner, top.size[1])), (x0 + half, S(b[1])))
    # accent strokes at two opposite corners, where no heading or button sits
    c = rgba(ACCENT, 150)
    l, t, r, bt = b
    if corners[0]:
        stroke(d, [(l + 7, t + 23), (l + 7, t + 7), (l + 23, t + 7)], c, 2)
    if corners[1]:
        stroke(d, [(r - 7, bt - 23), (r - 7, bt - 7), (r - 23, bt - 7)], c, 2)
    cv.put(lay)


def heading_mark(cv, x, y):
    """A small accent diamond in front of a heading."""
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    pts = [(x, y - 4), (x + 4, y), (x, y + 4), (x - 4, y)]
    d.polygon([(S(a), S(b)) for a, b in pts], fill=rgba(ACCENT, 230))
    cv.put(lay)
    glow_disc(cv, x, y, 5, ACCENT, 90, 3)


def field(cv, b):
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    d.rounded_rectangle(box(b), S(6), fill=rgba(FIELD), outline=rgba(ACCENT, 55), width=S(1))
    cv.put(lay)


# --- Icons (centre x, y) ---------------------------------------------------------


def icon_gear(d, cx, cy, r, colour, width=1.6, teeth=8):
    pts = []
    for i in range(teeth * 4):
        a = 2 * math.pi * i / (teeth * 4)
        rr = r if (i % 4) in (0, 1) else r * 0.74
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    pts.append(pts[0])
    stroke(d, pts, colour, width)
    ring(d, cx, cy, r * 0.32, colour, width)


def icon_minimise(d, cx, cy, colour):
    stroke(d, [(cx - 5, cy + 1), (cx + 5, cy + 1)], colour, 1.6)


def icon_close(d, cx, cy, colour):
    stroke(d, [(cx - 4.5, cy - 4.5), (cx + 4.5, cy + 4.5)], colour, 1.6)
    stroke(d, [(cx + 4.5, cy - 4.5), (cx - 4.5, cy + 4.5)], colour, 1.6)


def icon_home(d, cx, cy, colour):
    stroke(d, [(cx - 8, cy - 0.5), (cx, cy - 7.5), (cx + 8, cy - 0.5)], colour, 1.6)
    stroke(d, [(cx - 5.5, cy - 2), (cx - 5.5, cy + 7), (cx + 5.5, cy + 7), (cx + 5.5, cy - 2)],
           colour, 1.6)
    stroke(d, [(cx - 1.8, cy + 7), (cx - 1.8, cy + 2.5), (cx + 1.8, cy + 2.5), (cx + 1.8, cy + 7)],
           colour, 1.4)


def icon_sliders(d, cx, cy, colour):
    for i, (y, k) in enumerate([(-5, 3), (0, -3), (5, 1)]):
        stroke(d, [(cx - 8, cy + y), (cx + 8, cy + y)], colour, 1.4)
        disc(d, cx + k, cy + y, 2.4, colour)


def icon_headset(d, cx, cy, colour):
    pts = [(cx + 7.5 * math.cos(a), cy + 1 - 7.5 * math.sin(a))
           for a in [math.pi * i / 16 for i in range(17)]]
    stroke(d, pts, colour, 1.6)
    d.rounded_rectangle(box((cx - 9, cy + 0.5, cx - 5, cy + 7.5)), S(1.5), fill=colour)
    d.rounded_rectangle(box((cx + 5, cy + 0.5, cx + 9, cy + 7.5)), S(1.5), fill=colour)
    stroke(d, [(cx + 7, cy + 7.5), (cx + 5, cy + 10), (cx + 1, cy + 10)], colour, 1.2)


def icon_globe(d, cx, cy, colour):
    ring(d, cx, cy, 8, colour, 1.5)
    d.ellipse(box((cx - 3.6, cy - 8, cx + 3.6, cy + 8)), outline=colour, width=S(1.3))
    stroke(d, [(cx - 8, cy), (cx + 8, cy)], colour, 1.2)
    stroke(d, [(cx - 6.6, cy - 4), (cx + 6.6, cy - 4)], colour, 1.0)
    stroke(d, [(cx - 6.6, cy + 4), (cx + 6.6, cy + 4)], colour, 1.0)


def icon_person(d, cx, cy, colour):
    ring(d, cx, cy - 3.2, 3.4, colour, 1.4)
    pts = [(cx + 6.2 * math.cos(a), cy + 7.5 - 5.8 * math.sin(a))
           for a in [math.pi * i / 14 for i in range(15)]]
    stroke(d, pts, colour, 1.4)


def icon_lock(d, cx, cy, colour):
    d.rounded_rectangle(box((cx - 5.5, cy - 1.5, cx + 5.5, cy + 7)), S(1.8), outline=colour,
                        width=S(1.4))
    pts = [(cx + 3.4 * math.cos(a), cy - 1.5 - 4.2 * math.sin(a))
           for a in [math.pi * i / 12 for i in range(13)]]
    stroke(d, pts, colour, 1.4)
    disc(d, cx, cy + 2.6, 1.2, colour)


def icon_eye_crossed(d, cx, cy, colour):
    top = [(cx - 7 + 14 * t, cy - 5.2 * math.sin(math.pi * t)) for t in
           [i / 16 for i in range(17)]]
    bot = [(cx - 7 + 14 * t, cy + 5.2 * math.sin(math.pi * t)) for t in
           [i / 16 for i in range(17)]]
    stroke(d, top, colour, 1.4)
    stroke(d, bot, colour, 1.4)
    ring(d, cx, cy, 2.3, colour, 1.3)
    stroke(d, [(cx - 6.5, cy + 6.5), (cx + 6.5, cy - 6.5)], colour, 1.4)


def icon_download(d, cx, cy, colour):
    stroke(d, [(cx, cy - 8), (cx, cy + 3)], colour, 1.8)
    stroke(d, [(cx - 4.5, cy - 1.5), (cx, cy + 3.5), (cx + 4.5, cy - 1.5)], colour, 1.8)
    stroke(d, [(cx - 8, cy + 3), (cx - 8, cy + 8), (cx + 8, cy + 8), (cx + 8, cy + 3)], colour,
           1.6)


def icon_pause(d, cx, cy, colour):
    d.rounded_rectangle(box((cx - 4.5, cy - 6, cx - 1.5, cy + 6)), S(1), fill=colour)
    d.rounded_rectangle(box((cx + 1.5, cy - 6, cx + 4.5, cy + 6)), S(1), fill=colour)


def icon_shield_user(d, cx, cy, colour):
    pts = [(cx, cy - 7), (cx + 6, cy - 4.5), (cx + 5.5, cy + 2), (cx, cy + 7), (cx - 5.5, cy + 2),
           (cx - 6, cy - 4.5), (cx, cy - 7)]
    stroke(d, pts, colour, 1.3)
    disc(d, cx, cy - 1.5, 1.9, colour)
    stroke(d, [(cx - 3, cy + 3.5), (cx, cy + 1.8), (cx + 3, cy + 3.5)], colour, 1.2)


# --- Composition ---------------------------------------------------------------


def backdrop(cv):
    """Night sky over a misty range: visible around and through the panels."""
    rng = random.Random(7)
    img = vgradient(cv.img.size, rgba(BG_TOP), rgba(BG_BOTTOM))
    cv.img = img
    # large soft glows give depth behind the panels
    glow_disc(cv, 330, 170, 230, (16, 96, 108), 120, 90)
    glow_disc(cv, 820, 420, 260, (10, 60, 74), 90, 110)
    glow_disc(cv, 120, 620, 200, (8, 52, 60), 80, 90)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    for _ in range(420):
        x, y = rng.uniform(0, W), rng.uniform(0, H * 0.7)
        disc(d, x, y, rng.choice([0.3, 0.4, 0.5, 0.7]), (190, 236, 246, rng.randint(30, 130)))
    cv.put(lay)
    # distant ranges along the lower half
    for base, amp, colour, rough, seed in [(470, 60, (8, 30, 40), 0.5, 11),
                                           (520, 50, (6, 24, 32), 0.6, 12),
                                           (575, 40, (4, 17, 24), 0.7, 13)]:
        r2 = random.Random(seed)
        pts = ridge(r2, W, base, amp, rough, 6)
        lay = cv.layer()
        d = ImageDraw.Draw(lay)
        d.polygon([(S(x), S(y)) for x, y in pts] + [(S(W), S(H)), (0, S(H))], fill=rgba(colour))
        d.line([(S(x), S(y)) for x, y in pts], fill=rgba(ACCENT, 26), width=S(0.6))
        cv.put(lay)
        fog = vgradient((S(W), S(120)), rgba(BG_BOTTOM, 0), rgba((10, 40, 50), 60))
        lay = cv.layer()
        lay.paste(fog, (0, S(base - 20)))
        cv.put(lay)
    # fine diagonal hatch for texture
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    for k in range(-H, W, 9):
        d.line([(S(k), 0), (S(k + H), S(H))], fill=(120, 220, 230, 5), width=1)
    cv.put(lay)


def title_bar(cv):
    l, t, r, b = ART["title_bar"]
    lay = cv.layer()
    bar = vgradient((S(r - l), S(b - t)), rgba((3, 17, 24), 235), rgba((3, 17, 24), 150))
    lay.paste(bar, (0, 0))
    d = ImageDraw.Draw(lay)
    line = hgradient((S(W), S(1)), rgba(ACCENT, 10), rgba(ACCENT, 120))
    line = Image.alpha_composite(line, line.transpose(Image.FLIP_LEFT_RIGHT))
    lay.paste(line, (0, S(b)))
    cv.put(lay)

    # logo: a faceted crystal emblem and the word mark
    cx, cy = 38, 34
    glow_disc(cv, cx, cy, 16, ACCENT, 80, 8)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    outer = [(cx, cy - 16), (cx + 12, cy - 4), (cx, cy + 16), (cx - 12, cy - 4)]
    d.polygon([(S(x), S(y)) for x, y in outer], fill=rgba((8, 60, 70)))
    d.polygon([(S(x), S(y)) for x, y in [(cx, cy - 16), (cx + 12, cy - 4), (cx, cy - 1)]],
              fill=rgba((120, 240, 246)))
    d.polygon([(S(x), S(y)) for x, y in [(cx, cy - 16), (cx - 12, cy - 4), (cx, cy - 1)]],
              fill=rgba((60, 200, 214)))
    d.polygon([(S(x), S(y)) for x, y in [(cx - 12, cy - 4), (cx, cy - 1), (cx, cy + 16)]],
              fill=rgba((24, 120, 134)))
    d.polygon([(S(x), S(y)) for x, y in [(cx + 12, cy - 4), (cx, cy - 1), (cx, cy + 16)]],
              fill=rgba((36, 160, 174)))
    stroke(d, outer + [outer[0]], rgba((180, 250, 255), 200), 0.8)
    cv.put(lay)

    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    f = font(True, 22)
    x = 62
    for ch in "DRASKEL":
        d.text((S(x), S(20)), ch, font=f, fill=rgba((236, 246, 249)))
        x += f.getlength(ch) / SS + 2.2
    fs = font(False, 8.5)
    x = 63
    for ch in "LAUNCHER":
        d.text((S(x), S(44)), ch, font=fs, fill=rgba(ACCENT, 210))
        x += fs.getlength(ch) / SS + 3.1
    stroke(d, [(x + 4, 49), (x + 60, 49)], rgba(ACCENT, 90), 0.8)
    cv.put(lay)

    # window buttons
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    for key in ("btn_gear", "btn_min", "btn_close"):
        bl, bt, br, bb = ART[key]
        d.rounded_rectangle(box((bl, bt, br, bb)), S(6), fill=rgba((6, 34, 44), 200),
                            outline=rgba(ACCENT, 40), width=S(1))
    icon_gear(d, 904, 21, 6.5, rgba(ICON), 1.4)
    icon_minimise(d, 934, 21, rgba(ICON))
    icon_close(d, 964, 21, rgba(ICON))
    # status pill behind the server indicator
    pl, pt, pr, pb = ART["status_pill"]
    d.rounded_rectangle(box((pl, pt, pr, pb)), S(9), fill=rgba((4, 28, 38), 220),
                        outline=rgba(ACCENT, 45), width=S(1))
    cv.put(lay)


def rail(cv):
    panel(cv, ART["rail"], radius=12, fill_alpha=228)
    l, t, r, b = ART["rail"]
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    x = ART["rail_icon_x"]
    icons = [icon_home, icon_sliders, icon_headset, icon_globe]
    for y, fn in zip(ART["rail_items"], icons):
        fn(d, x, y, rgba(ICON))
    stroke(d, [(22, 236), (116, 236)], rgba(ACCENT, 30), 1)
    cv.put(lay)
    # a faint emblem at the foot of the rail
    cx, cy = (l + r) / 2, b - 58
    glow_disc(cv, cx, cy, 22, ACCENT, 40, 12)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    outer = [(cx, cy - 22), (cx + 16, cy - 5), (cx, cy + 22), (cx - 16, cy - 5), (cx, cy - 22)]
    stroke(d, outer, rgba(ACCENT, 70), 1.2)
    stroke(d, [(cx - 16, cy - 5), (cx, cy - 1), (cx + 16, cy - 5)], rgba(ACCENT, 50), 1)
    stroke(d, [(cx, cy - 22), (cx, cy + 22)], rgba(ACCENT, 35), 1)
    f = font(True, 8)
    d.text((S(cx), S(cy + 34)), "DRASKEL", font=f, fill=rgba(ACCENT, 90), anchor="mm")
    cv.put(lay)


def banner(cv):
    b = ART["banner"]
    w, h = b[2] - b[0], b[3] - b[1]
    glow_rect(cv, (b[0] + 2, b[1] + 8, b[2] + 2, b[3] + 10), 14, (0, 0, 0), 130, 7)
    im = scene(w, h, 21, (4, 18, 30), (14, 74, 86),
               [(0.55, 0.22, (10, 44, 56), 0.45), (0.72, 0.16, (6, 30, 40), 0.55),
                (0.88, 0.10, (3, 18, 26), 0.6)],
               moon=(w * 0.78, h * 0.24, 16, (214, 246, 250)), stars=110,
               crystal=(w * 0.34, h * 0.40, 30), northern=((60, 220, 190), 36))
    # darken the bottom for legibility of anything placed over it
    shade = vgradient(im.size, (0, 0, 0, 0), rgba((2, 12, 18), 170))
    im = Image.alpha_composite(im, shade)
    framed(cv, im, b, 12, border_alpha=90)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    l, t, r, bt = b
    stroke(d, [(l + 7, t + 23), (l + 7, t + 7), (l + 23, t + 7)], rgba(ACCENT, 150), 2)
    stroke(d, [(r - 7, bt - 23), (r - 7, bt - 7), (r - 23, bt - 7)], rgba(ACCENT, 150), 2)
    f = font(True, 26)
    tx, ty = l + 22, bt - 44
    d.text((S(tx), S(ty)), "DRASKEL", font=f, fill=rgba((236, 246, 249), 235), anchor="ls")
    fs = font(False, 11)
    d.text((S(tx + 1), S(ty + 18)), "ОНЛАЙН-ИГРА  ·  МИР ОСКОЛКОВ", font=fs,
           fill=rgba(ACCENT, 220), anchor="ls")
    cv.put(lay)


def news(cv):
    panel(cv, ART["news_panel"], corners=(False, True))
    heading_mark(cv, 150, 312)
    palettes = [((6, 20, 34), (40, 98, 104), (231, 180, 120), 31),
                ((4, 14, 30), (22, 64, 98), (200, 236, 250), 32),
                ((8, 16, 28), (70, 70, 96), (250, 190, 150), 33)]
    for card, slot, (top, bottom, moon, seed) in zip(ART["news_cards"], ART["news_slots"],
                                                      palettes):
        lay = cv.layer()
        d = ImageDraw.Draw(lay)
        d.rounded_rectangle(box(card), S(8), fill=rgba((4, 28, 38), 200),
                            outline=rgba(ACCENT, 32), width=S(1))
        cv.put(lay)
        pic = (card[0] + 6, card[1] + 5, card[0] + 6 + slot, card[1] + 61)
        w, h = pic[2] - pic[0], pic[3] - pic[1]
        im = scene(w, h, seed, top, bottom,
                   [(0.60, 0.25, (12, 40, 52), 0.6), (0.82, 0.14, (5, 22, 30), 0.7)],
                   moon=(w * 0.7, h * 0.3, 6, moon), stars=40, water=(seed == 32),
                   northern=((60, 220, 190), 34) if seed == 33 else None)
        framed(cv, im, pic, 6, border_alpha=70)
        # a chevron at the right end of each card
        lay = cv.layer()
        d = ImageDraw.Draw(lay)
        cy = (card[1] + card[3]) / 2
        stroke(d, [(card[2] - 14, cy - 4), (card[2] - 10, cy), (card[2] - 14, cy + 4)],
               rgba(ACCENT, 90), 1.3)
        cv.put(lay)


def servers(cv):
    heading_mark(cv, 543, 90)
    specs = [((4, 22, 30), (30, 104, 92), (220, 250, 230), 41, False, (0.38, 0.52, 14)),
             ((6, 14, 32), (40, 72, 120), (214, 230, 255), 42, True, None)]
    for row, pic, gear, (top, bottom, moon, seed, water, crystal) in zip(
            ART["server_rows"], ART["server_pics"], ART["server_gears"], specs):
        glow_rect(cv, (row[0] + 2, row[1] + 6, row[2] + 2, row[3] + 8), 12, (0, 0, 0), 110, 5)
        lay = cv.layer()
        d = ImageDraw.Draw(lay)
        size = (S(row[2] - row[0]), S(row[3] - row[1]))
        fill = hgradient(size, rgba((5, 32, 42), 238), rgba(PANEL, 238))
        lay.paste(fill, box(row)[:2], ImageChops.multiply(fill.getchannel("A"),
                                                          rrect_mask(size, S(10))))
        d.rounded_rectangle(box(row), S(10), outline=rgba(ACCENT, 50), width=S(1))
        cv.put(lay)
        w, h = pic[2] - pic[0], pic[3] - pic[1]
        cr = (w * crystal[0], h * crystal[1], crystal[2]) if crystal else None
        im = scene(w, h, seed, top, bottom,
                   [(0.50, 0.30, (10, 46, 52) if not water else (14, 36, 62), 0.5),
                    (0.75, 0.18, (5, 26, 32) if not water else (6, 20, 40), 0.6)],
                   moon=(w * 0.76, h * 0.28, 8, moon), stars=50, water=water, crystal=cr,
                   northern=((90, 160, 240), 40) if water else None)
        framed(cv, im, pic, 8, border_alpha=90)
        lay = cv.layer()
        d = ImageDraw.Draw(lay)
        gx, gy = gear
        d.rounded_rectangle(box((gx - 12, gy - 12, gx + 12, gy + 12)), S(6),
                            fill=rgba((6, 34, 44), 200), outline=rgba(ACCENT, 40), width=S(1))
        icon_gear(d, gx, gy, 6.2, rgba(ICON), 1.3)
        # thin divider between the description and the status line
        stroke(d, [(690, row[1] + 68), (940, row[1] + 68)], rgba(ACCENT, 22), 0.8)
        cv.put(lay)


def account_panel(cv):
    panel(cv, ART["account_panel"])
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    icon_shield_user(d, 561, 321, rgba(ACCENT, 220))
    cv.put(lay)
    field(cv, ART["field_login"])
    field(cv, ART["field_pass"])
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    fl, fp = ART["field_login"], ART["field_pass"]
    icon_person(d, 567, (fl[1] + fl[3]) / 2, rgba(ICON_DIM))
    icon_lock(d, 567, (fp[1] + fp[3]) / 2, rgba(ICON_DIM))
    for f in (fl, fp):
        stroke(d, [(577.5, f[1] + 7), (577.5, f[3] - 7)], rgba(ACCENT, 40), 0.8)
    e = ART["eye"]
    icon_eye_crossed(d, (e[0] + e[2]) / 2, (e[1] + e[3]) / 2, rgba(ICON))
    c = ART["check"]
    d.rounded_rectangle(box(c), S(3), fill=rgba(FIELD), outline=rgba(BOX), width=S(1.2))
    cv.put(lay)

    # the account button's face: cyan with a light top, an arrow at its right end
    b = ART["account_button"]
    glow_rect(cv, b, 7, ACCENT, 110, 6)
    size = (S(b[2] - b[0]), S(b[3] - b[1]))
    face = vgradient(size, rgba((110, 238, 244)), rgba((36, 196, 210)))
    lay = cv.layer()
    lay.paste(face, box(b)[:2], rrect_mask(size, S(6)))
    d = ImageDraw.Draw(lay)
    d.rounded_rectangle(box(b), S(6), outline=rgba((190, 252, 255), 160), width=S(1))
    ay = (b[1] + b[3]) / 2
    stroke(d, [(b[2] - 27, ay), (b[2] - 15, ay)], rgba(LABEL), 1.8)
    stroke(d, [(b[2] - 20, ay - 4.5), (b[2] - 15, ay), (b[2] - 20, ay + 4.5)], rgba(LABEL), 1.8)
    cv.put(lay)


def hero_card(cv):
    panel(cv, ART["hero_card"], corners=(False, True))
    heading_mark(cv, 768, 321)
    p = ART["hero_portrait"]
    w, h = p[2] - p[0], p[3] - p[1]
    glow_rect(cv, p, 12, ACCENT, 70, 6)
    im = vgradient((S(w), S(h)), rgba((10, 60, 72)), rgba((3, 20, 28)))
    d = ImageDraw.Draw(im, "RGBA")
    # rim-lit hooded figure
    cx = w / 2
    halo = Image.new("RGBA", im.size, (0, 0, 0, 0))
    disc(ImageDraw.Draw(halo), cx, h * 0.42, w * 0.36, rgba(ACCENT, 110))
    im = Image.alpha_composite(im, halo.filter(ImageFilter.GaussianBlur(S(7))))
    d = ImageDraw.Draw(im, "RGBA")
    body = [(cx - 30, h), (cx - 24, h * 0.80), (cx - 12, h * 0.66), (cx + 12, h * 0.66),
            (cx + 24, h * 0.80), (cx + 30, h)]
    d.polygon([(S(x), S(y)) for x, y in body], fill=rgba((2, 12, 18)))
    hood = [(cx, h * 0.14), (cx + 13, h * 0.30), (cx + 14, h * 0.52), (cx + 9, h * 0.70),
            (cx - 9, h * 0.70), (cx - 14, h * 0.52), (cx - 13, h * 0.30)]
    d.polygon([(S(x), S(y)) for x, y in hood], fill=rgba((2, 12, 18)))
    stroke(d, hood[:4], rgba(ACCENT, 200), 0.9)
    stroke(d, [body[3], body[4], body[5]], rgba(ACCENT, 160), 0.9)
    disc(d, cx - 4, h * 0.46, 1.2, rgba((150, 250, 255)))
    disc(d, cx + 4, h * 0.46, 1.2, rgba((150, 250, 255)))
    framed(cv, im, p, 10, border_alpha=140)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    # row separators for the hero facts
    for i in range(5):
        y = 428 + i * 18
        stroke(d, [(776, y), (970, y)], rgba(ACCENT, 18), 0.7)
    cv.put(lay)


def bottom_bar(cv):
    b = ART["bottom_bar"]
    panel(cv, b, radius=12, fill_alpha=240, corners=(True, False))
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    x, y = ART["download_icon"]
    d.ellipse(box((x - 17, y - 17, x + 17, y + 17)), fill=rgba((5, 36, 46)),
              outline=rgba(ACCENT, 80), width=S(1))
    icon_download(d, x, y, rgba(ACCENT, 230))
    tl, tt, tr, tb = ART["progress_track"]
    d.rounded_rectangle(box((tl, tt, tr, tb)), S(2.5), fill=rgba((12, 44, 54)))
    for k in range(1, 10):
        tx = tl + (tr - tl) * k / 10
        stroke(d, [(tx, tb + 4), (tx, tb + 6)], rgba(ACCENT, 30), 0.8)
    px, py = ART["pause_icon"]
    d.ellipse(box((px - 14, py - 14, px + 14, py + 14)), fill=rgba((5, 36, 46)),
              outline=rgba(ACCENT, 70), width=S(1))
    icon_pause(d, px, py, rgba(ICON))
    cv.put(lay)

    # play button face
    p = ART["play_button"]
    glow_rect(cv, (p[0] - 4, p[1] - 4, p[2] + 4, p[3] + 4), 14, ACCENT, 120, 12)
    size = (S(p[2] - p[0]), S(p[3] - p[1]))
    face = vgradient(size, rgba((120, 242, 248)), rgba((28, 182, 198)))
    shine = hgradient(size, rgba((255, 255, 255), 0), rgba((255, 255, 255), 40))
    face = Image.alpha_composite(face, shine)
    lay = cv.layer()
    lay.paste(face, box(p)[:2], rrect_mask(size, S(10)))
    d = ImageDraw.Draw(lay)
    d.rounded_rectangle(box(p), S(10), outline=rgba((200, 252, 255), 200), width=S(1.2))
    # a lighter upper half gives the face some volume
    hl = vgradient((size[0], size[1] // 2), rgba((255, 255, 255), 46), rgba((255, 255, 255), 0))
    lay2 = Image.new("RGBA", lay.size, (0, 0, 0, 0))
    lay2.paste(hl, box(p)[:2], ImageChops.multiply(hl.getchannel("A"),
                                                   rrect_mask(size, S(10)).crop(
                                                       (0, 0, size[0], size[1] // 2))))
    lay = Image.alpha_composite(lay, lay2)
    d = ImageDraw.Draw(lay)
    # chevrons at the right end
    cy = (p[1] + p[3]) / 2
    for k, a in [(0, 90), (9, 150)]:
        x0 = p[2] - 40 + k
        stroke(d, [(x0, cy - 7), (x0 + 7, cy), (x0, cy + 7)], rgba(LABEL, a), 2.2)
    cv.put(lay)


def vignette(cv):
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    d.rectangle((0, 0, lay.size[0], lay.size[1]), outline=(0, 0, 0, 140), width=S(14))
    cv.put(lay, blur=18)


def make_background():
    cv = Canvas(W, H, BG_BOTTOM)
    backdrop(cv)
    vignette(cv)
    title_bar(cv)
    rail(cv)
    banner(cv)
    news(cv)
    servers(cv)
    account_panel(cv)
    hero_card(cv)
    bottom_bar(cv)
    # a one-pixel frame marks the window's edge on any desktop
    lay = cv.layer()
    ImageDraw.Draw(lay).rectangle((0, 0, lay.size[0] - 1, lay.size[1] - 1),
                                  outline=rgba(ACCENT, 70), width=S(1))
    cv.put(lay)
    return cv.img.resize((W, H), Image.LANCZOS).convert("RGB")


def make_icon(size=64):
    cv = Canvas(size, size, (0, 0, 0))
    cv.img = Image.new("RGBA", cv.img.size, (0, 0, 0, 0))
    m = size / 64.0
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    bg = vgradient((S(size - 4 * m), S(size - 4 * m)), rgba((10, 44, 56)), rgba((3, 16, 24)))
    lay.paste(bg, (S(2 * m), S(2 * m)), rrect_mask(bg.size, S(13 * m)))
    d.rounded_rectangle(box((2 * m, 2 * m, size - 2 * m, size - 2 * m)), S(13 * m),
                        outline=rgba(ACCENT, 180), width=S(1.5 * m))
    cv.put(lay)
    cx, cy, r = size / 2, size / 2 + 1 * m, 21 * m
    glow_disc(cv, cx, cy, r * 0.8, ACCENT, 110, 6 * m)
    lay = cv.layer()
    d = ImageDraw.Draw(lay)
    pts = {
        "top": (cx, cy - r), "right": (cx + r * 0.72, cy - r * 0.25),
        "bottom": (cx, cy + r), "left": (cx - r * 0.72, cy - r * 0.25), "mid": (cx, cy - r * 0.06),
    }
    faces = [(("top", "right", "mid"), (130, 242, 248)), (("top", "left", "mid"), (64, 204, 218)),
             (("left", "mid", "bottom"), (22, 116, 130)),
             (("right", "mid", "bottom"), (36, 160, 174))]
    for keys, colour in faces:
        d.polygon([(S(pts[k][0]), S(pts[k][1])) for k in keys], fill=rgba(colour))
    outline = [pts["top"], pts["right"], pts["bottom"], pts["left"], pts["top"]]
    stroke(d, outline, rgba((200, 252, 255), 220), 1.2 * m)
    cv.put(lay)
    return cv.img.resize((size, size), Image.LANCZOS)


def save_bmp32(im, path):
    """32-bit bottom-up BMP with a plain 40-byte info header and alpha."""
    w, h = im.size
    rows = []
    px = im.load()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            r, g, b, a = px[x, y]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "resources"))
    ap.add_argument("--preview", help="also write PNG previews into this folder")
    args = ap.parse_args()
    bg = make_background()
    icon = make_icon(64)
    bg.save(os.path.join(args.out, "background.bmp"))
    save_bmp32(icon, os.path.join(args.out, "icon.bmp"))
    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        bg.save(os.path.join(args.preview, "background.png"))
        icon.save(os.path.join(args.preview, "icon.png"))
        make_icon(256).save(os.path.join(args.preview, "icon256.png"))


if __name__ == "__main__":
    main()
