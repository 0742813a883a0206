// uisvr-sim text: the lines of text the panel shows, read back from the frame.
//
// The service draws every text in one of three fonts at positions that follow
// from the screen's regions and the lines' fonts: a title bar (rows 110 to
// 127) over its picture, a notification strip of n small-font lines at the
// bottom (13n + 2 rows, white on black), and the display area between them
// (or up to row 127 for whole-screen texts and menus) whose lines are stacked
// from a third of the free rows below its top, each centred (or, in menus,
// from column 0) in black over the background picture or, reversed, white on
// black cells. The reader tries each such layout, reads every glyph cell by
// exact comparison with the fonts' glyphs drawn over what lies beneath, and
// keeps the layout that explains the frame best. A cell that matches no glyph,
// or more than one, or is covered by an icon or the volume indicator, is
// reported unread instead of guessed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp.h"
#include "fonts/fonts.h"
#include "sim.h"
#include "sim_testkit.h"
#include "window/window.h"
#include "window/window_text.h"

namespace {

constexpr int W = SCREEN_WIDTH;
constexpr int H = SCREEN_HEIGHT;
constexpr int TITLE_BOTTOM = H - TITLE_HEIGHT;  // the title bar: rows TITLE_BOTTOM to H - 1
constexpr int TITLE_TEXT_TOP = H - 1;
constexpr int DISP_TOP = TITLE_BOTTOM - 1;
constexpr int MAX_ROWS = 32;
constexpr int NEG = -1000000000;
// The largest picture file read: a whole screen's pixels and its header, with
// room to spare.
constexpr size_t MAX_PICTURE_BYTES = 1 << 20;

// Device pixels as one number: red << 12 | green << 6 | blue.
using pixel = uint32_t;
inline pixel key(const unsigned char *p) {
    return pixel(p[0] & 63) << 12 | pixel(p[1] & 63) << 6 | (p[2] & 63);
}
inline pixel colour_key(uint32_t c) {
    unsigned char dev[3];
    fb_put_pixel(dev, int32_t(c));
    return key(dev);
}
const pixel BLACK = colour_key(0);
const pixel WHITE = colour_key(0xffffff);

// A font as rows of bits, pixel j of a row being bit width - 1 - j, with the
// character that stands for each distinct glyph picture.
struct glyph_font {
    const font_def *def;
    int w, h;
    uint16_t rows[256][MAX_ROWS];
    bool blank[256];
    unsigned char shown[256];  // the code reported for a glyph of this picture
    std::map<std::vector<uint16_t>, int> by_picture;
};

glyph_font make_font(const font_def *f) {
    glyph_font g{};
    g.def = f;
    g.w = f->width;
    g.h = f->height;
    const int b = font_row_bytes(f->width);
    for (int c = 0; c < 256; c++) {
        bool any = false;
        for (int i = 0; i < g.h; i++) {
            uint16_t r = 0;
            for (int j = 0; j < g.w; j++) {
                unsigned char byte = f->data[size_t(c) * size_t(g.h * b) + size_t(i * b + j / 8)];
                if ((byte >> (7 - j % 8)) & 1)
                    r |= uint16_t(1u << (g.w - 1 - j));
            }
            g.rows[c][i] = r;
            any |= r != 0;
        }
        g.blank[c] = !any;
    }
    // Glyphs drawn alike cannot be told apart: report the printable ASCII
    // character among them, else the lowest code.
    auto rank = [](int c) { return (c > 32 && c < 127) ? c : 1000 + c; };
    for (int c = 0; c < 256; c++) {
        std::vector<uint16_t> pic(g.rows[c], g.rows[c] + g.h);
        auto it = g.by_picture.find(pic);
        if (it == g.by_picture.end())
            g.by_picture[pic] = c;
        else if (rank(c) < rank(it->second))
            it->second = c;
    }
    for (int c = 0; c < 256; c++)
        g.shown[c] = (unsigned char)g.by_picture[std::vector<uint16_t>(g.rows[c], g.rows[c] + g.h)];
    return g;
}

const std::vector<glyph_font> &fonts() {
    static const std::vector<glyph_font> all = {make_font(small_font), make_font(middle_font),
                                                make_font(large_font)};
    return all;
}

enum cell_kind { CELL_BLANK, CELL_GLYPH, CELL_BAD, CELL_AMBIGUOUS, CELL_HIDDEN };

struct cell {
    cell_kind kind;
    unsigned char code;
    int bad = 0;  // pixels equal to neither colour
};

// What a frame is read against.
struct frame_view {
    pixel px[W * H];     // frame-buffer order: row 0 on top
    bool hidden[W * H];  // covered by an icon or the volume indicator
    const pixel *root;   // the background picture
    const pixel *title;  // the title picture over rows 110..127, or null
    bool title_hidden[W * H];
};

inline int fb_index(int x, int y) { return (H - 1 - y) * W + x; }

// Reads the cell whose top-left pixel is screen (x0, top). Pixels equal to
// both fg and the background say nothing; a pixel equal to neither rules the
// cell out.
cell read_cell(const frame_view &v, const glyph_font &f, int x0, int top, pixel fg, const pixel *bg_pic,
               pixel bg_solid, const bool *hidden) {
    uint16_t obs[MAX_ROWS], known[MAX_ROWS];
    bool all_known = true, any_known = false, covered = false, off_screen = false;
    int bad = 0;
    for (int i = 0; i < f.h; i++) {
        obs[i] = known[i] = 0;
        int y = top - i;
        for (int j = 0; j < f.w; j++) {
            int x = x0 + j;
            uint16_t bit = uint16_t(1u << (f.w - 1 - j));
            if (x < 0 || x >= W || y < 0 || y >= H) {
                all_known = false;
                off_screen = true;
                continue;
            }
            int at = fb_index(x, y);
            if (hidden[at]) {
                covered = true;
                all_known = false;
                continue;
            }
            pixel p = v.px[at], b = bg_pic ? bg_pic[at] : bg_solid;
            bool is_fg = p == fg, is_bg = p == b;
            if (is_fg && is_bg) {
                all_known = false;
                continue;
            }
            if (!is_fg && !is_bg) {
                bad++;
                continue;
            }
            any_known = true;
            known[i] |= bit;
            if (is_fg)
                obs[i] |= bit;
        }
    }
    if (bad)
        return {CELL_BAD, 0, bad};
    // A cell covered by an icon or the volume indicator may hide a glyph; one
    // that lies partly off the screen, or over pixels of the text's own
    // colour, shows nothing where nothing can be seen.
    const cell unseen = {covered ? CELL_HIDDEN : CELL_BLANK, ' '};
    if (!any_known)
        return unseen;
    // A pattern that is no glyph leaves its drawn pixels unexplained.
    int drawn = 0;
    for (int i = 0; i < f.h; i++)
        drawn += __builtin_popcount(obs[i]);
    const cell no_glyph = {CELL_BAD, 0, drawn ? drawn : 1};
    // A glyph is read only where it stands on the screen whole: of a cell
    // cut by the screen's edge too little is seen to tell (a black edge fits
    // a solid block, and often another glyph cut there as well).
    if (off_screen)
        return drawn ? cell{CELL_AMBIGUOUS, 0} : unseen;
    if (all_known) {
        auto it = f.by_picture.find(std::vector<uint16_t>(obs, obs + f.h));
        if (it == f.by_picture.end())
            return no_glyph;
        return f.blank[it->second] ? cell{CELL_BLANK, ' '} : cell{CELL_GLYPH, f.shown[it->second]};
    }
    int found = -1;
    for (int c = 0; c < 256; c++) {
        bool ok = true;
        for (int i = 0; i < f.h && ok; i++)
            ok = ((f.rows[c][i] ^ obs[i]) & known[i]) == 0;
        if (!ok)
            continue;
        if (found >= 0 && f.shown[c] != f.shown[found]) {
            // Nothing drawn where it can be seen (a cell partly off the
            // screen or covered): no evidence of a glyph either way.
            bool nothing = true;
            for (int i = 0; i < f.h; i++)
                nothing &= obs[i] == 0;
            return nothing ? unseen : cell{CELL_AMBIGUOUS, 0};
        }
        found = c;
    }
    if (found < 0)
        return no_glyph;
    return f.blank[found] ? cell{CELL_BLANK, ' '} : cell{CELL_GLYPH, f.shown[found]};
}

// Layouts are ranked by the pixels they leave unexplained, then by the glyphs
// they need: of two layouts that explain every pixel the one with fewer glyphs
// wins (a black area is the notification strip, not a row of solid blocks).
constexpr int PIXEL_PENALTY = 1000;
inline int line_score(int bad_pixels, int glyphs) { return -PIXEL_PENALTY * bad_pixels - glyphs; }

// One line read at a given place: its cells, trimmed to what is drawn.
struct line_read {
    int score = NEG;
    const glyph_font *font = nullptr;
    int top = 0, x = 0;
    bool reversed = false;
    std::string text;
    std::vector<int> unread;
    int read = 0;
    int bad = 0;  // pixels of its cells that fit no glyph
};

enum line_style { STYLE_PLAIN, STYLE_REVERSED };

// Reads a band of cells in font f with its top row at top, cells starting at
// columns phase + k x width.
line_read read_band(const frame_view &v, const glyph_font &f, int top, int phase, line_style style, pixel fg,
                    const pixel *bg_pic, pixel bg_solid, const bool *hidden) {
    std::vector<cell> cells;
    std::vector<int> xs;
    int start = phase > 0 ? phase - f.w : phase;
    for (int x0 = start; x0 < W; x0 += f.w) {
        cell c;
        if (style == STYLE_PLAIN) {
            c = read_cell(v, f, x0, top, fg, bg_pic, bg_solid, hidden);
        } else {
            // A reversed line: white on black cells, and outside them the
            // background as cleared. A cell that shows the background counts
            // as outside unless it also reads as a white glyph on black.
            cell rev = read_cell(v, f, x0, top, WHITE, nullptr, BLACK, hidden);
            cell plain = read_cell(v, f, x0, top, fg, bg_pic, bg_solid, hidden);
            if (plain.kind == CELL_BLANK || plain.kind == CELL_HIDDEN)
                c = (rev.kind == CELL_GLYPH) ? rev : plain;
            else if (rev.kind == CELL_BLANK)
                c = {CELL_GLYPH, ' '};  // a black cell: part of the bar
            else if (rev.kind == CELL_BAD && plain.kind == CELL_BAD)
                c = rev.bad < plain.bad ? rev : plain;
            else
                c = rev;
        }
        cells.push_back(c);
        xs.push_back(x0);
    }
    line_read r;
    r.font = &f;
    r.top = top;
    r.reversed = style == STYLE_REVERSED;
    int first = -1, last = -1, bad = 0, glyphs = 0;
    for (size_t k = 0; k < cells.size(); k++) {
        cell_kind kd = cells[k].kind;
        if (kd == CELL_GLYPH || kd == CELL_BAD || kd == CELL_AMBIGUOUS) {
            if (first < 0)
                first = int(k);
            last = int(k);
        }
        bad += cells[k].bad;
        glyphs += kd == CELL_GLYPH || kd == CELL_AMBIGUOUS;
    }
    if (first < 0) {
        r.score = 0;
        return r;
    }
    // Covered cells next to the text may hold more of it.
    while (first > 0 && cells[size_t(first - 1)].kind == CELL_HIDDEN)
        first--;
    while (last + 1 < int(cells.size()) && cells[size_t(last + 1)].kind == CELL_HIDDEN)
        last++;
    r.x = xs[size_t(first)];
    for (int k = first; k <= last; k++) {
        const cell &c = cells[size_t(k)];
        if (c.kind == CELL_GLYPH) {
            r.text += char(c.code);
            r.read += c.code != ' ';
        } else if (c.kind == CELL_BLANK) {
            r.text += ' ';
        } else {
            r.unread.push_back(int(r.text.size()));
            r.text += '?';
        }
    }
    r.bad = bad;
    r.score = line_score(bad, glyphs);
    return r;
}

// The best reading of a line of font f at top: over the centring phases (the
// line's length odd or even) and, for menus, left-aligned and reversed.
line_read best_line(const frame_view &v, const glyph_font &f, int top, pixel fg, const pixel *bg_pic,
                    pixel bg_solid, const bool *hidden, bool menu_styles) {
    int half = f.w / 2;
    int phases[3] = {(W / 2) % f.w, ((W / 2) - half % f.w + f.w) % f.w, 0};
    line_read best;
    best.score = NEG;
    for (int p = 0; p < (menu_styles ? 3 : 2); p++)
        for (int s = 0; s < (menu_styles ? 2 : 1); s++) {
            line_read r = read_band(v, f, top, phases[p], line_style(s), fg, bg_pic, bg_solid, hidden);
            if (r.score > best.score)
                best = r;
        }
    return best;
}

// Pixels of rows y0..y1 that differ from the background.
int mismatched(const frame_view &v, int y0, int y1, const pixel *bg_pic, pixel bg_solid) {
    int n = 0;
    for (int y = y0 < 0 ? 0 : y0; y <= y1 && y < H; y++)
        for (int x = 0; x < W; x++) {
            int at = fb_index(x, y);
            n += !v.hidden[at] && v.px[at] != (bg_pic ? bg_pic[at] : bg_solid);
        }
    return n;
}

struct region_read {
    int score = NEG;
    std::vector<line_read> lines;
    int unexplained = 0;
};

// Display lines read at each top row in each font, each computed once for
// all the layouts tried.
struct display_cache {
    const frame_view &v;
    std::vector<line_read> band;
    std::vector<bool> done;
    std::vector<int> row_bad;  // pixels of each row that differ from the picture
    explicit display_cache(const frame_view &view)
        : v(view), band(size_t(H) * 3), done(band.size(), false), row_bad(H) {
        for (int y = 0; y < H; y++)
            row_bad[size_t(y)] = mismatched(v, y, y, v.root, 0);
    }
    const line_read &line_at(int top, size_t f) {
        size_t k = size_t(top) * 3 + f;
        if (!done[k]) {
            const glyph_font &g = fonts()[f];
            band[k] = best_line(v, g, top, BLACK, v.root, 0, v.hidden, g.def == small_font);
            done[k] = true;
        }
        return band[k];
    }
    int rows_bad(int a, int b) const {
        int n = 0;
        for (int y = a < 0 ? 0 : a; y <= b && y < H; y++)
            n += row_bad[size_t(y)];
        return n;
    }
};

// The display area, rows y0..yt: the line stack that explains it best.
region_read read_display(display_cache &cache, int y0, int yt) {
    const int height = yt - y0 + 1;
    const std::vector<glyph_font> &all = fonts();
    auto line_at = [&](int top, size_t f) -> const line_read & { return cache.line_at(top, f); };
    auto rows_bad = [&](int a, int b) { return cache.rows_bad(a, b); };

    region_read best;
    best.score = NEG;
    for (int sum = 0; sum <= height; sum++) {
        const int top0 = yt - (height - sum) / 3;
        // score[rem][count]: best over stacks of count lines so far, rem rows
        // left to fill; the line at top top0 - (sum - rem).
        const int L = LINE_TABLE_SIZE;
        std::vector<std::vector<int>> score(size_t(sum + 1), std::vector<int>(size_t(L + 1), NEG));
        std::vector<std::vector<int>> pick(size_t(sum + 1), std::vector<int>(size_t(L + 1), -1));
        // Filled from the bottom of the stack upward: score of the rest.
        for (int rem = 0; rem <= sum; rem++)
            for (int count = L; count >= 0; count--) {
                const int top = top0 - (sum - rem);
                if (rem == 0) {
                    score[0][size_t(count)] = -PIXEL_PENALTY * rows_bad(y0, top);
                    continue;
                }
                if (count == L)
                    continue;
                for (size_t f = 0; f < all.size(); f++) {
                    int fh = all[f].h;
                    if (fh > rem || score[size_t(rem - fh)][size_t(count + 1)] == NEG)
                        continue;
                    int s = line_at(top, f).score + score[size_t(rem - fh)][size_t(count + 1)];
                    if (s > score[size_t(rem)][size_t(count)]) {
                        score[size_t(rem)][size_t(count)] = s;
                        pick[size_t(rem)][size_t(count)] = int(f);
                    }
                }
            }
        if (score[size_t(sum)][0] == NEG)
            continue;
        int total = score[size_t(sum)][0] - PIXEL_PENALTY * rows_bad(top0 + 1, yt);
        if (total <= best.score)
            continue;
        best.score = total;
        best.lines.clear();
        best.unexplained = rows_bad(top0 + 1, yt);
        int rem = sum, count = 0;
        while (rem > 0) {
            int f = pick[size_t(rem)][size_t(count)];
            const int top = top0 - (sum - rem);
            best.lines.push_back(line_at(top, size_t(f)));
            rem -= all[size_t(f)].h;
            count++;
        }
        best.unexplained += rows_bad(y0, top0 - sum);
    }
    return best;
}

// The notification strip of n lines (rows 0 to 13n + 1).
region_read read_notify(const frame_view &v, int n) {
    region_read r;
    r.score = 0;
    if (n == 0)
        return r;
    const glyph_font &f = fonts()[0];
    const int height = n * (f.h + 2) + 2;
    int top = height - 1 - (height - n * f.h) / 3;
    r.unexplained = mismatched(v, top + 1, height - 1, nullptr, BLACK);
    for (int i = 0; i < n; i++, top -= f.h) {
        line_read l = best_line(v, f, top, WHITE, nullptr, BLACK, v.hidden, false);
        r.score += l.score;
        r.lines.push_back(l);
    }
    r.unexplained += mismatched(v, 0, top, nullptr, BLACK);
    r.score -= PIXEL_PENALTY * r.unexplained;
    return r;
}

// The title bar over its picture: the extension number in the middle font.
region_read read_title(const frame_view &v) {
    region_read r;
    if (!v.title)
        return r;
    const glyph_font &f = fonts()[1];
    r.unexplained = 0;
    for (int y = TITLE_BOTTOM; y < TITLE_TEXT_TOP - f.h + 1; y++)
        for (int x = 0; x < W; x++) {
            int at = fb_index(x, y);
            r.unexplained += !v.title_hidden[at] && v.px[at] != v.title[at];
        }
    line_read l = best_line(v, f, TITLE_TEXT_TOP, BLACK, v.title, 0, v.title_hidden, false);
    r.score = l.score - PIXEL_PENALTY * r.unexplained;
    r.lines.push_back(l);
    return r;
}

bool rect_equals(const frame_view &v, int x0, int y0, int w, int h, const pixel *pic, int pic_w) {
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            if (v.px[fb_index(x0 + c, y0 + h - 1 - r)] != pic[r * pic_w + c])
                return false;
    return true;
}

void hide_rect(bool *mask, int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++)
            mask[fb_index(x, y)] = true;
}

std::vector<pixel> keys_of(const std::vector<unsigned char> &dev) {
    std::vector<pixel> k(dev.size() / 3);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = key(&dev[i * 3]);
    return k;
}

// A 24-bit BMP as the service loads it into a window of w x h: the pixel
// data from its offset, first stored row on top, no padding; missing pixels
// keep the window's fill (-1, drawn as 63, 63, 63).
// A picture that is no regular file, or far larger than a whole screen's,
// counts as missing.
std::vector<unsigned char> load_bmp(const std::string &path, int w, int h) {
    std::string f, err;
    if (sim_read_file(path, MAX_PICTURE_BYTES, &f, &err) < 0 || f.size() < 54)
        return {};
    auto le32 = [&](size_t at) {
        return uint32_t((unsigned char)f[at]) | uint32_t((unsigned char)f[at + 1]) << 8 |
               uint32_t((unsigned char)f[at + 2]) << 16 | uint32_t((unsigned char)f[at + 3]) << 24;
    };
    size_t off = le32(10);
    std::vector<unsigned char> dev(size_t(w * h) * 3, 63);
    for (size_t k = 0; k < size_t(w * h); k++) {
        size_t at = off + 3 * k;
        if (at + 2 >= f.size())
            break;
        fb_put_pixel(&dev[3 * k], bmp_pixel_colour(reinterpret_cast<const unsigned char *>(f.data() + at)));
    }
    return dev;
}

void json_string(std::string *out, const std::string &s) {
    *out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            *out += b;
        } else {
            *out += char(c);
        }
    }
    *out += '"';
}

}  // namespace

sim_pictures sim_load_pictures(const std::string &dir) {
    sim_pictures p;
    const std::string icons = dir + "/usr/etc/icon/";
    for (const char *name : {"wallpaper", "startup"}) {
        std::vector<unsigned char> pic = load_bmp(icons + name + ".bmp", W, H);
        if (!pic.empty())
            p.roots.emplace_back(name, pic);
    }
    p.title = load_bmp(icons + "title.bmp", W, H - TITLE_BOTTOM);
    p.mute = load_bmp(icons + "mute.bmp", 16, 16);
    p.call = load_bmp(icons + "call.bmp", 16, 16);
    return p;
}

sim_screen_text sim_read_text(const unsigned char *frame, const sim_pictures &pics) {
    static thread_local frame_view v;
    bool all_black = true;
    for (int i = 0; i < W * H; i++) {
        v.px[i] = key(frame + size_t(i) * 3);
        all_black &= v.px[i] == BLACK;
    }
    memset(v.hidden, 0, sizeof v.hidden);
    // An all-black frame is the empty panel, as the tree starts and before
    // the service draws: it shows no text (read as text, black fits rows of
    // solid block glyphs).
    if (all_black) {
        sim_screen_text empty;
        empty.background = "black";
        return empty;
    }

    // Background: the picture the frame shares most pixels with; without
    // one, the root window's unloaded fill.
    std::vector<std::pair<std::string, std::vector<pixel>>> roots;
    for (const auto &r : pics.roots)
        roots.emplace_back(r.first, keys_of(r.second));
    roots.emplace_back("none", std::vector<pixel>(size_t(W * H), colour_key(0xffffffff)));
    size_t best_root = 0;
    int best_same = -1;
    for (size_t i = 0; i < roots.size(); i++) {
        int same = 0;
        for (int k = 0; k < W * H; k++)
            same += v.px[k] == roots[i].second[size_t(k)];
        if (same > best_same) {
            best_same = same;
            best_root = i;
        }
    }
    v.root = roots[best_root].second.data();

    std::vector<pixel> title(size_t(W * H), 0);
    v.title = nullptr;
    if (pics.title.size() == size_t(W * (H - TITLE_BOTTOM) * 3)) {
        std::vector<pixel> t = keys_of(pics.title);
        std::copy(t.begin(), t.end(), title.begin());
        v.title = title.data();
    }

    // What covers text: the volume indicator (its frame colour all round)
    // and the status icons; in the title bar also a cleared icon place.
    const pixel vol = colour_key(0x654321);
    bool vol_on = true;
    for (int x = 44; x <= 115 && vol_on; x++)
        vol_on = v.px[fb_index(x, 48)] == vol && v.px[fb_index(x, 65)] == vol;
    for (int y = 48; y <= 65 && vol_on; y++)
        vol_on = v.px[fb_index(44, y)] == vol && v.px[fb_index(115, y)] == vol;
    if (vol_on)
        hide_rect(v.hidden, 44, 48, 72, 18);
    memcpy(v.title_hidden, v.hidden, sizeof v.title_hidden);
    const struct {
        int x;
        const std::vector<unsigned char> &pic;
    } icons[] = {{144, pics.mute}, {128, pics.call}};
    for (const auto &ic : icons) {
        if (ic.pic.size() == 16 * 16 * 3 && rect_equals(v, ic.x, 112, 16, 16, keys_of(ic.pic).data(), 16)) {
            hide_rect(v.hidden, ic.x, 112, 16, 16);
            hide_rect(v.title_hidden, ic.x, 112, 16, 16);
        }
        std::vector<pixel> under(256);
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++)
                under[size_t(r * 16 + c)] = v.root[fb_index(ic.x + c, 127 - r)];
        if (rect_equals(v, ic.x, 112, 16, 16, under.data(), 16))
            hide_rect(v.title_hidden, ic.x, 112, 16, 16);
    }

    // Every layout: with or without the title bar, a strip of 0 to 8 lines.
    region_read best_title, best_disp, best_notify;
    int best = NEG;
    display_cache cache(v);
    for (int with_title = v.title ? 1 : 0; with_title >= 0; with_title--) {
        region_read t = with_title ? read_title(v) : region_read{0, {}, 0};
        for (int n = 0; n <= LINE_TABLE_SIZE; n++) {
            int y0 = n ? n * (small_font->height + 2) + 2 : 0;  // the strip's height
            int yt = with_title ? DISP_TOP : H - 1;
            region_read nt = read_notify(v, n);
            region_read d = read_display(cache, y0, yt);
            if (d.score == NEG)
                continue;
            int total = t.score + nt.score + d.score;
            if (total > best) {
                best = total;
                best_title = t;
                best_disp = d;
                best_notify = nt;
            }
        }
    }

    sim_screen_text out;
    out.background = roots[best_root].first;
    auto add = [&](const region_read &r, const char *region) {
        out.unexplained += r.unexplained;
        for (const line_read &l : r.lines) {
            out.unexplained += l.bad;
            if (l.text.empty())
                continue;
            sim_text_line line;
            line.region = region;
            line.text = l.text;
            line.reversed = l.reversed;
            line.font = l.font->def->name;
            line.x = l.x;
            line.y = l.top;
            line.unread = l.unread;
            out.cells_read += l.read;
            out.cells_unread += int(l.unread.size());
            out.lines.push_back(line);
        }
    };
    add(best_title, "title");
    add(best_disp, "display");
    add(best_notify, "notify");
    return out;
}

int sim_read_text_dir(const std::string &dir, sim_screen_text *out, std::string *err) {
    std::string f;
    if (sim_read_frame(dir, &f, err) < 0)
        return -1;
    *out = sim_read_text(reinterpret_cast<const unsigned char *>(f.data()), sim_load_pictures(dir));
    return 0;
}

std::string sim_text_escaped(const sim_text_line &line) {
    std::string s;
    for (unsigned char c : line.text) {
        if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else {
            s += char(c);
        }
    }
    return s;
}

bool sim_text_shows(const sim_screen_text &t, const std::string &want, bool reversed_only) {
    for (const sim_text_line &l : t.lines) {
        if (reversed_only && !l.reversed)
            continue;
        std::string s = l.text;
        for (int k : l.unread)
            s[size_t(k)] = '\0';  // matches nothing a script can write
        if (s.find(want) != std::string::npos)
            return true;
    }
    return false;
}

std::string sim_text_listing(const sim_screen_text &t) {
    std::string out;
    for (const sim_text_line &l : t.lines) {
        char head[32];
        snprintf(head, sizeof head, "%-8s %s ", l.region.c_str(), l.reversed ? "R" : "-");
        out += head + sim_text_escaped(l) + "\n";
    }
    return out;
}

std::string sim_text_json(const sim_screen_text &t) {
    std::string out = "{\"lines\": [";
    for (size_t i = 0; i < t.lines.size(); i++) {
        const sim_text_line &l = t.lines[i];
        out += i ? ",\n  {" : "\n  {";
        out += "\"region\": ";
        json_string(&out, l.region);
        out += ", \"text\": ";
        json_string(&out, l.text);
        out += ", \"reversed\": ";
        out += l.reversed ? "true" : "false";
        out += ", \"font\": ";
        json_string(&out, l.font);
        out += ", \"x\": " + std::to_string(l.x) + ", \"y\": " + std::to_string(l.y) + ", \"unread\": [";
        for (size_t k = 0; k < l.unread.size(); k++)
            out += (k ? ", " : "") + std::to_string(l.unread[k]);
        out += "]}";
    }
    out += t.lines.empty() ? "],\n" : "\n],\n";
    out += " \"background\": ";
    json_string(&out, t.background);
    out += ", \"cells_read\": " + std::to_string(t.cells_read) +
           ", \"cells_unread\": " + std::to_string(t.cells_unread) +
           ", \"unexplained_pixels\": " + std::to_string(t.unexplained) +
           ", \"complete\": " + (t.cells_unread || t.unexplained ? "false" : "true") + "}\n";
    return out;
}

int sim_cmd_text(int argc, char **argv) {
    const char *usage = "usage: uisvr-sim text DIR [--json]\n"
                        "  Prints the lines of text the panel of the simulated handset in DIR shows\n"
                        "  (read from DIR/dev/glcd), top to bottom, one a line: the region (title,\n"
                        "  display or notify), R for a reversed line (a menu's highlight) or -, and\n"
                        "  the text. Bytes outside printable ASCII are written \\xNN, a backslash \\\\.\n"
                        "  A cell that cannot be read exactly shows '?'; the count goes to standard\n"
                        "  error and the exit status is still 0.\n"
                        "  --json    the same as a JSON object: lines (region, text, reversed, font,\n"
                        "            x, y of the first cell's top-left pixel in screen rows counted\n"
                        "            from the bottom, unread cell indexes), cells_read, cells_unread,\n"
                        "            unexplained_pixels (pixels that fit no text layout), complete\n"
                        "            (no cell unread, no pixel unexplained)\n"
                        "  Example: uisvr-sim text /tmp/handset\n"
                        "           display  - Ready\n";
    std::string dir;
    bool json = false;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        }
        if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim text: unknown option '%s'\n%s", a.c_str(), usage);
            return 2;
        } else if (dir.empty()) {
            dir = a;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (dir.empty()) {
        fputs(usage, stderr);
        return 2;
    }
    sim_screen_text t;
    std::string err;
    if (sim_read_text_dir(dir, &t, &err) < 0) {
        fprintf(stderr, "uisvr-sim text: %s\n", err.c_str());
        return 1;
    }
    fputs(json ? sim_text_json(t).c_str() : sim_text_listing(t).c_str(), stdout);
    if (t.cells_unread)
        fprintf(stderr, "uisvr-sim text: %d cell(s) could not be read exactly (shown as '?')\n",
                t.cells_unread);
    if (t.unexplained)
        fprintf(stderr, "uisvr-sim text: %d pixel(s) fit no text layout (left-overs of an older screen?)\n",
                t.unexplained);
    return 0;
}
