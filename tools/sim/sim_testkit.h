// The application test kit of uisvr-sim: reading the panel's text from the
// frame, comparing the panel with golden pictures, and running scenarios.
#pragma once

#include <string>
#include <vector>

// ---- the panel's text (sim_text.cpp) ----

// One line of text the panel shows. Cells that could not be read exactly
// (covered, or matching no glyph or several) are '?' in text and listed in
// unread; cells drawn blank at the line's ends are not part of it.
struct sim_text_line {
    std::string region;  // "title", "display" or "notify"
    std::string text;    // one byte per cell, the glyph's character code
    bool reversed = false;
    const char *font = "";    // the font's name
    int x = 0;                // first cell's left column
    int y = 0;                // cells' top row (screen rows, 0 at the bottom)
    std::vector<int> unread;  // indexes in text of cells not read
};

struct sim_screen_text {
    std::vector<sim_text_line> lines;  // top to bottom
    std::string background;            // the picture under the display area
    int cells_read = 0;                // non-blank cells read exactly
    int cells_unread = 0;              // cells shown as '?'
    int unexplained = 0;               // pixels that fit no text layout
};

// The pictures the service draws from, as device pixels (three 6-bit bytes).
struct sim_pictures {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> roots;  // 160 x 128 each
    std::vector<unsigned char> title;                                       // 160 x 18, may be empty
    std::vector<unsigned char> mute, call;                                  // 16 x 16, may be empty
};

// Loads the pictures of the tree in dir (DIR/usr/etc/icon/*.bmp).
sim_pictures sim_load_pictures(const std::string &dir);
// Reads the lines of a frame (GLCD_FRAME_BYTES bytes).
sim_screen_text sim_read_text(const unsigned char *frame, const sim_pictures &pics);
// Reads DIR/dev/glcd. Returns 0, or -1 with a message in *err.
int sim_read_text_dir(const std::string &dir, sim_screen_text *out, std::string *err);
// A line's text for people: '\\' and bytes outside printable ASCII escaped.
std::string sim_text_escaped(const sim_text_line &line);
// Whether some line shows want, unread cells matching nothing; with
// reversed_only, only a line drawn reversed (a menu's highlight) counts.
bool sim_text_shows(const sim_screen_text &t, const std::string &want, bool reversed_only = false);
// The lines as uisvr-sim text prints them, one a line.
std::string sim_text_listing(const sim_screen_text &t);
std::string sim_text_json(const sim_screen_text &t);

// ---- golden pictures (sim_frame.cpp) ----

// A rectangle in PNG pixel space: origin at the top-left, y downward.
struct sim_rect {
    int x, y, w, h;
};
bool sim_parse_rect(const std::string &s, sim_rect *out);
// A time value of a scenario step or an option: a finite number from 0 to
// max in its unit (NaN and the infinities are refused), in whole
// milliseconds.
bool sim_parse_time(const std::string &s, double max, double ms_per_unit, int *ms);

// The panel as uisvr-sim png renders it at scale 1, as 160 x 128 RGB bytes.
int sim_panel_rgb(const std::string &dir, std::vector<unsigned char> *rgb, std::string *err);
int sim_read_png_rgb(const std::string &path, int *w, int *h, std::vector<unsigned char> *rgb,
                     std::string *err);
int sim_write_png_rgb(const std::string &path, int w, int h, const std::vector<unsigned char> &rgb,
                      std::string *err);
// "" while the panel is lit at full brightness, else a note that it is dimmed
// or switched off (it dims 30 s after the last key and goes dark 30 s later).
std::string sim_panel_note(const std::string &dir);
// Pixels of the panel that differ from the golden picture outside the masks.
int sim_frame_diff(const std::vector<unsigned char> &panel, const std::vector<unsigned char> &golden,
                   const std::vector<sim_rect> &masks);
// The panel faded, masked areas tinted blue and differing pixels in red.
std::vector<unsigned char> sim_diff_picture(const std::vector<unsigned char> &panel,
                                            const std::vector<unsigned char> &golden,
                                            const std::vector<sim_rect> &masks);
// The same picture with every pixel a scale x scale square.
std::vector<unsigned char> sim_scale_rgb(const std::vector<unsigned char> &rgb, int w, int h, int scale);
// Waits up to timeout_ms until the panel equals the golden picture outside
// the masks. Returns 0 on a match, 1 on a mismatch (diff written when
// diff_out is not empty, at diff_scale), -1 with *err on an error.
int sim_expect_frame(const std::string &dir, const std::string &golden, const std::vector<sim_rect> &masks,
                     int timeout_ms, const std::string &diff_out, std::string *err, int *differing,
                     int diff_scale = 1);

// Subcommands.
int sim_cmd_text(int argc, char **argv);
int sim_cmd_snap(int argc, char **argv);
int sim_cmd_expect_frame(int argc, char **argv);
int sim_cmd_run(int argc, char **argv);
