// Character grid, paging and menu selection: the text layout of a
// connection's screen, with no drawing and no packets.
//
// Each connection keeps a character model of its screen text: rows of
// GRID_COLS characters, of which a window of GRID_ROWS rows sits in the
// connection's grid. The
// model drives the menu's current line (the number reported by the select
// key); the display itself is drawn from the screen text alone.
//
// Row rule: a row takes up to GRID_COLS characters and stops early at a
// newline or the end of the text; the newline that ends a row, or directly
// follows a full row, is consumed by that row.
#include "lcdctl/lcdctl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framework/framework.h"
#include "records/records.h"

namespace {

constexpr int LAST_ABOVE_ROW6 = 6 * GRID_COLS - 1;  // the largest cell above grid row 6
// Characters of the text that one trace shows: a screenful (GRID_ROWS rows
// and their newlines) is shown whole, a longer text by its start and its
// length.
constexpr int TRACE_TEXT_MAX = 256;

int text_length(const char *text) { return text ? int(strlen(text)) : 0; }

// The text being paged with its length and row count, taken once per command
// so that a run of steps costs what the steps do, not a pass over the whole
// text each.
struct page_text {
    const char *text;
    int len;
    int rows;
};

// Start of the row after the row that begins at p (p < len), by the row rule.
int next_row_start(const char *text, int len, int p) {
    for (int i = 0; i < GRID_COLS; i++) {
        if (p + i >= len)
            return len;
        if (text[p + i] == '\n')
            return p + i + 1;
    }
    int q = p + GRID_COLS;
    return (q < len && text[q] == '\n') ? q + 1 : q;
}

// Start of the line holding position p (0 <= p <= len): just after the
// nearest newline before p, or 0.
int line_start(const char *text, int p) {
    while (p > 0 && text[p - 1] != '\n')
        p--;
    return p;
}

// The cursor's position after one row down, or c when no row follows.
// Within a wrapped line the cursor moves by one row and never past the
// line's newline, so the number of newlines before it stays the line number.
int cursor_next_row(const char *text, int len, int c) {
    if (c < 0 || c >= len)
        return c;
    if (text[c] == '\n')
        return c + 1;
    int s = line_start(text, c);
    int rs = s + GRID_COLS * ((c - s) / GRID_COLS);
    int next = next_row_start(text, len, rs);
    if (next == len && text[len - 1] != '\n')
        return c;  // the row ends the text: nothing below
    return next;
}

// The cursor's position after one row up. Onto the last row of the previous
// line it is that line's newline; onto an earlier row of the same (wrapped)
// line it is that row's start.
int cursor_prev_row(const char *text, int len, int c) {
    if (c <= 0)
        return 0;
    if (c > len)
        c = len;
    int s = line_start(text, c);
    int k = c - s;
    bool at_line_end = c == len || text[c] == '\n';
    int row = at_line_end ? (k > 0 ? (k - 1) / GRID_COLS : 0) : k / GRID_COLS;
    if (row >= 1)
        return s + GRID_COLS * (row - 1);
    return s > 0 ? s - 1 : 0;
}

// The row's cells as a string, ending early at a zero byte.
void row_string(const char *grid, int row, char out[GRID_COLS + 1]) {
    memcpy(out, grid + row * GRID_COLS, GRID_COLS);
    out[GRID_COLS] = '\0';
}

}  // namespace

int menu_line_no;
int scroll_up;

void lcdctl_reset_for_test() {
    menu_line_no = 0;
    scroll_up = 0;
}

// ---- Grid utilities ----

namespace {

// can_line_down on a text of known length.
int more_below(const char *text, int len, int start) {
    if (unsigned(start) >= unsigned(len))
        return 0;
    int p = start;
    for (int r = 0; r < GRID_ROWS; r++) {
        if (p >= len)
            return 0;
        p = next_row_start(text, len, p);
    }
    if (p < len && text[p] == '\n')
        p++;  // a single empty line after the grid is not more text
    return p < len ? 1 : 0;
}

// SCR_writebuf on a text of known length. A long text is traced by its first
// characters and its length, so that a trace line stays short whatever the
// text.
void write_rows(const char *text, int len, int start, char *grid) {
    if (len <= TRACE_TEXT_MAX)
        printf("text %s, pos %d \n", text ? text : "", start);
    else
        printf("text %.*s... (%d bytes), pos %d \n", TRACE_TEXT_MAX, text, len, start);
    if (unsigned(start) >= unsigned(len))
        return;
    int p = start;
    for (int r = 0; r < GRID_ROWS && p < len; r++) {
        char *cells = grid + r * GRID_COLS;
        for (int c = 0; c < GRID_COLS && p < len; c++) {
            if (text[p] == '\n') {
                cells[c] = ' ';  // blank the rest of the row; the newline is consumed below
            } else {
                cells[c] = text[p];
                p++;
            }
        }
        if (p < len && text[p] == '\n')
            p++;
    }
}

}  // namespace

void SCR_writebuf(const char *text, int start, char *grid) {
    write_rows(text, text_length(text), start, grid);
}

void SCR_printscr(uisvr_record *server, const char *grid) {
    char row[GRID_COLS + 1];
    for (int r = 0; r < GRID_ROWS; r++) {
        row_string(grid, r, row);
        printf("row %d: line %s\n", r, row);
    }
    if (server)
        memcpy(server->lcd_text, grid, GRID_CELLS);
}

int line_count(const char *text) {
    int len = text_length(text);
    int rows = 0, col = 0;
    for (int i = 0; i < len; i++) {
        col++;
        if (text[i] == '\n') {
            col = 0;
            rows++;
        }
        if (col > GRID_COLS) {
            rows++;
            col = 0;
        }
    }
    return rows;
}

int can_line_down(const char *text, int start) { return more_below(text, text_length(text), start); }

void SCR_clean(char *grid) { memset(grid, ' ', GRID_CELLS); }

void SCR_refresh(uisvr_record *server, const char *text, int start, char *grid) {
    SCR_clean(grid);
    SCR_writebuf(text, start, grid);
    SCR_printscr(server, grid);
}

int SCR_printcur(int cell, char c, char *grid, int advance) {
    if (cell >= 0 && cell < GRID_CELLS)
        grid[cell] = c;
    if (advance && cell <= GRID_CELLS - 1)
        return cell + 1;
    return cell;
}

// ---- Paging ----

namespace {

page_text page_text_of(const char *text) { return {text, text_length(text), line_count(text)}; }

int step_down(uiconn_record *conn, const page_text &t) {
    const char *text = t.text;
    // The cursor moves only together with its row count, so cursor_offset
    // and cursor_cell always name the same row.
    bool above_row6 = conn->cursor_cell <= LAST_ABOVE_ROW6;
    if (conn->cursor_cell < GRID_COLS * t.rows) {
        conn->cursor_offset = cursor_next_row(text, t.len, conn->cursor_offset);
        conn->cursor_cell += GRID_COLS;
    }
    if (above_row6)
        return 1;
    if (!more_below(text, t.len, conn->view_start))
        return 0;
    conn->view_start = next_row_start(text, t.len, conn->view_start);
    write_rows(text, t.len, conn->view_start, conn->grid);
    return 0;
}

int step_up(uiconn_record *conn, const page_text &t) {
    const char *text = t.text;
    int len = t.len;
    if (conn->cursor_cell > GRID_COLS) {
        conn->cursor_offset = cursor_prev_row(text, len, conn->cursor_offset);
        conn->cursor_cell -= GRID_COLS;
    }
    if (conn->view_start <= 1) {
        conn->view_start = 0;
        return 0;
    }
    int v = conn->view_start < len ? conn->view_start : len;
    int s, k;
    if (text[v - 1] == '\n') {
        // The row above is the last row of the previous line.
        s = line_start(text, v - 1);
        k = v - 1 - s;
    } else {
        // The view begins inside a wrapped line.
        s = line_start(text, v);
        k = v - s;
    }
    conn->view_start = k > 0 ? s + GRID_COLS * ((k - 1) / GRID_COLS) : s;
    write_rows(text, len, conn->view_start, conn->grid);
    return 0;
}

}  // namespace

// Stops early once a step changes nothing, as every further step would then
// change and print nothing too.
void page_repeat(uiconn_record *conn, bool down, long n) {
    if (!conn->screen_text)
        return;
    const page_text t = page_text_of(conn->screen_text);
    for (long i = 0; i < n; i++) {
        int32_t off = conn->cursor_offset, cell = conn->cursor_cell, view = conn->view_start;
        if (down)
            step_down(conn, t);
        else
            step_up(conn, t);
        if (off == conn->cursor_offset && cell == conn->cursor_cell && view == conn->view_start)
            break;
    }
}

int line_down(uiconn_record *conn) {
    if (!conn->screen_text)
        return 0;
    return step_down(conn, page_text_of(conn->screen_text));
}

int line_up(uiconn_record *conn) {
    if (!conn->screen_text)
        return 0;
    return step_up(conn, page_text_of(conn->screen_text));
}

// ---- Menu selection ----

int menu_choice(const char *text, int offset) {
    if (!text)
        return 0;
    int n = 0;
    for (int i = 0; i < offset && text[i]; i++)
        if (text[i] == '\n')
            n++;
    return n;
}

int detect_if_have_menu_choice(const char *text) { return text && strchr(text, '\n') ? 1 : 0; }

void menu_step_down(uiconn_record *conn) {
    menu_line_no++;
    if (menu_line_no == conn->line_total + 1) {
        page_repeat(conn, false, conn->line_total);
        menu_line_no = 1;
    } else {
        line_down(conn);
    }
}

void menu_step_up(uiconn_record *conn) {
    menu_line_no--;
    if (menu_line_no == 0) {
        page_repeat(conn, true, conn->line_total);
        menu_line_no = conn->line_total;
    } else {
        line_up(conn);
    }
}

void set_cursor(uisvr_record *server, int cell) { lcd_set_cursor(server, cell); }

void lcd_set_cursor(uisvr_record *server, int cell) {
    if (!server || !server->active_conn)
        return;
    const char *grid = server->active_conn->grid;
    SCR_printscr(server, grid);
    if (cell == 0)
        return;
    int y = cell / GRID_COLS;
    if (y > GRID_ROWS - 1)
        y = GRID_ROWS - 1;
    if (y < 0)
        y = 0;
    char row[GRID_COLS + 1];
    row_string(grid, y, row);
    __debug_log(4, "lcd_set_cursor", "lcdctl", 364, "y=%d %s", y, row);
}
