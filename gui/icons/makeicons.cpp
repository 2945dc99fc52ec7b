// Draws the console's icons as PNG files <id>.png into the folder given: simple shapes
// in cairo, so the program carries no outside artwork.
#include <cairo.h>

#include <math.h>
#include <stdio.h>
#include <string>

typedef void (*DrawFn)(cairo_t* cr, int variant);

// Splits a 0xRRGGBB value into cairo's 0..1 channels.
static void Rgb(cairo_t* cr, int rgb, double alpha = 1)
{
    cairo_set_source_rgba(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0, alpha);
}

// Adds a rounded rectangle as a separate sub-path: four quarter arcs, clockwise from the top right
// corner, so no line joins it to a previous point.
static void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// cairo_fill_preserve keeps the path, so the same outline is then stroked in the line colour.
static void FillStroke(cairo_t* cr, int fill, int line, double width = 1.5)
{
    Rgb(cr, fill);
    cairo_fill_preserve(cr);
    Rgb(cr, line);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
}

// A server box with three slots; variant 1 lights its lamp.
static void Server(cairo_t* cr, int variant)
{
    // Every shape is drawn in a 32-by-32 unit square; main scales that square to the icon's pixel
    // size.
    RoundRect(cr, 6, 3, 20, 26, 3);
    FillStroke(cr, 0xd8dce4, 0x4a5260);
    for (int i = 0; i < 3; i++) {
        cairo_rectangle(cr, 9, 7 + i * 6, 10, 3);
        Rgb(cr, 0x5a6270);
        cairo_fill(cr);
    }
    cairo_arc(cr, 21.5, 24, 2.5, 0, 2 * M_PI);
    FillStroke(cr, variant ? 0x22cc33 : 0x9098a4, 0x303840, 1);
}

static void Play(cairo_t* cr, double x, double y, double s)
{
    cairo_move_to(cr, x, y);
    // A triangle s wide and 1.2 s high, pointing right.
    cairo_line_to(cr, x + s, y + s * 0.6);
    cairo_line_to(cr, x, y + s * 1.2);
    cairo_close_path(cr);
    FillStroke(cr, 0x2fb344, 0x1c6e29);
}

static void Stop(cairo_t* cr, double x, double y, double s)
{
    RoundRect(cr, x, y, s, s, 2);
    FillStroke(cr, 0xe0403a, 0x8a1f1b);
}

static void ServerStart(cairo_t* cr, int)
{
    Server(cr, 0);
    // The play or stop mark is drawn over the lower right of the server.
    Play(cr, 14, 12, 16);
}

static void ServerStop(cairo_t* cr, int)
{
    Server(cr, 0);
    Stop(cr, 14, 14, 16);
}

// Two speech bubbles; variant 1 in colour (the dialog module runs).
static void Dialogs(cairo_t* cr, int variant)
{
    RoundRect(cr, 2, 4, 20, 14, 4);
    // Variant 0 draws both bubbles grey; the start and stop icons use it under their marks.
    FillStroke(cr, variant ? 0x6fa8ff : 0xc8ccd4, variant ? 0x1d4f9c : 0x5a6270);
    RoundRect(cr, 11, 13, 19, 13, 4);
    FillStroke(cr, variant ? 0xffd25a : 0xe4e6ea, variant ? 0x9c7410 : 0x5a6270);
    cairo_move_to(cr, 24, 26);
    cairo_line_to(cr, 27, 30);
    cairo_line_to(cr, 20, 26);
    Rgb(cr, variant ? 0x9c7410 : 0x5a6270);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
}

static void DialogsStart(cairo_t* cr, int)
{
    Dialogs(cr, 0);
    Play(cr, 3, 14, 14);
}

static void DialogsStop(cairo_t* cr, int)
{
    Dialogs(cr, 0);
    Stop(cr, 3, 16, 13);
}

static void Gear(cairo_t* cr, int)
{
    cairo_save(cr);
    cairo_translate(cr, 16, 16);
    // Eight teeth, one every 45 degrees. Each rotation adds to the previous one, so the first
    // tooth already sits at 45 degrees. The teeth share one path with the disk, so a single fill
    // and stroke covers them all.
    for (int i = 0; i < 8; i++) {
        cairo_rotate(cr, M_PI / 4);
        cairo_rectangle(cr, -3, -14, 6, 6);
    }
    cairo_arc(cr, 0, 0, 10, 0, 2 * M_PI);
    FillStroke(cr, 0x9aa4b4, 0x3e4654);
    cairo_arc(cr, 0, 0, 4, 0, 2 * M_PI);
    FillStroke(cr, 0xf4f4f4, 0x3e4654);
    // Restores the translation and rotation for whatever is drawn next.
    cairo_restore(cr);
}

static void Rules(cairo_t* cr, int)
{
    RoundRect(cr, 5, 2, 22, 28, 2);
    FillStroke(cr, 0xffffff, 0x4a5260);
    for (int i = 0; i < 5; i++) {
        cairo_arc(cr, 10, 8 + i * 5, 1.5, 0, 2 * M_PI);
        Rgb(cr, 0x2f6fd0);
        cairo_fill(cr);
        cairo_rectangle(cr, 13, 7 + i * 5, 10, 2);
        Rgb(cr, 0x5a6270);
        cairo_fill(cr);
    }
}

static void Info(cairo_t* cr, int)
{
    cairo_arc(cr, 16, 16, 13, 0, 2 * M_PI);
    FillStroke(cr, 0x2f6fd0, 0x1b417c);
    Rgb(cr, 0xffffff);
    cairo_arc(cr, 16, 9.5, 2.2, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_rectangle(cr, 14, 13.5, 4, 11);
    cairo_fill(cr);
}

static void Program(cairo_t* cr, int)
{
    RoundRect(cr, 2, 2, 28, 28, 6);
    FillStroke(cr, 0x2f6fd0, 0x1b417c);
    // A handset in white.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    Rgb(cr, 0xffffff);
    cairo_set_line_width(cr, 5);
    // A thick arc over the top, between 1.1 and 1.9 half-turns, with a square below each of its
    // ends.
    cairo_arc(cr, 16, 18, 9, M_PI * 1.1, M_PI * 1.9);
    cairo_stroke(cr);
    cairo_rectangle(cr, 6, 19, 6, 5);
    cairo_rectangle(cr, 20, 19, 6, 5);
    cairo_fill(cr);
}

static void Shutdown(cairo_t* cr, int)
{
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    Rgb(cr, 0xd03a30);
    cairo_set_line_width(cr, 3.5);
    // The ring leaves a gap of 1.2 radians at the top, and the stroke from y 3 to 15 runs through
    // it.
    cairo_arc(cr, 16, 17, 11, -M_PI / 2 + 0.6, 3 * M_PI / 2 - 0.6);
    cairo_stroke(cr);
    cairo_move_to(cr, 16, 3);
    cairo_line_to(cr, 16, 15);
    cairo_stroke(cr);
}

static void Snapshot(cairo_t* cr, int)
{
    // A sheet whose top right corner is cut at 45 degrees.
    cairo_move_to(cr, 6, 2);
    cairo_line_to(cr, 20, 2);
    cairo_line_to(cr, 26, 8);
    cairo_line_to(cr, 26, 30);
    cairo_line_to(cr, 6, 30);
    cairo_close_path(cr);
    FillStroke(cr, 0xffffff, 0x4a5260);
    for (int i = 0; i < 4; i++) {
        cairo_rectangle(cr, 9, 11 + i * 4, 14, 1.5);
        Rgb(cr, 0x7a8290);
        cairo_fill(cr);
    }
    cairo_arc(cr, 22, 25, 6, 0, 2 * M_PI);
    FillStroke(cr, 0xffd25a, 0x9c7410);
}

// Settings of a plug-in: a sheet with three sliders at different positions.
static void Settings(cairo_t* cr, int)
{
    RoundRect(cr, 3, 3, 26, 26, 3);
    FillStroke(cr, 0xffffff, 0x4a5260);
    // Horizontal centres of the three knobs.
    static const double knobs[3] = {10, 21, 14};
    for (int i = 0; i < 3; i++) {
        double y = 9.5 + i * 6.5;
        cairo_rectangle(cr, 7, y - 1, 18, 2);
        Rgb(cr, 0x9098a4);
        cairo_fill(cr);
        RoundRect(cr, knobs[i] - 2.5, y - 3.5, 5, 7, 1.5);
        FillStroke(cr, 0x2f6fd0, 0x1b417c, 1);
    }
}

// Wait animation: ten frames of a ring whose bright segment goes round.
static void Wait(cairo_t* cr, int frame)
{
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < 10; i++) {
        // Ten spokes 36 degrees apart; spoke 0, at (0 - 2.5) * 36 = -90 degrees, points straight
        // up.
        double a = (i - 2.5) * 2 * M_PI / 10;
        // Frames since spoke i was the bright one. In frame 3, spoke 3 has age 0 and is opaque,
        // spoke 2 has age 1 at alpha 0.78, and spoke 4 has age 9 at alpha 0.22.
        int age = (frame - i + 10) % 10;
        Rgb(cr, 0x2f6fd0, age == 0 ? 1 : 0.85 - age * 0.07);
        cairo_move_to(cr, 16 + cos(a) * 7, 16 + sin(a) * 7);
        cairo_line_to(cr, 16 + cos(a) * 13, 16 + sin(a) * 13);
        cairo_stroke(cr);
    }
}

struct Icon {
    int id;
    DrawFn draw;
    int variant;
    int size;
};

// Each entry becomes <id>.png; one drawing can appear under two ids with different variants.
static const Icon kIcons[] = {
    {100, Program, 0, 48},     {300, DialogsStart, 0, 32}, {301, DialogsStop, 0, 32}, {302, Gear, 0, 32},
    {305, Dialogs, 0, 32},     {306, Rules, 0, 32},        {308, Info, 0, 32},        {309, ServerStart, 0, 32},
    {310, ServerStop, 0, 32},  {311, Server, 0, 32},       {312, Server, 1, 32},      {313, Dialogs, 1, 32},
    {401, Shutdown, 0, 32},    {406, Settings, 0, 32},    {407, Snapshot, 0, 32},
};

int main(int argc, char** argv)
{
    // Exits with code 2 unless exactly one argument is given.
    if (argc != 2) {
        fprintf(stderr, "usage: makeicons <folder>\n");
        return 2;
    }
    std::string folder = argv[1];
    auto write = [&](int id, DrawFn draw, int variant, int size) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        // Scales the 32-unit drawing to size pixels, which is 1.5 times for a 48-pixel icon.
        cairo_scale(cr, size / 32.0, size / 32.0);
        draw(cr, variant);
        cairo_destroy(cr);
        std::string path = folder + "/" + std::to_string(id) + ".png";
        // A failure is reported here and makes main stop at once with exit code 1; files already
        // written stay in place.
        cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
            fprintf(stderr, "makeicons: cannot write %s\n", path.c_str());
            return false;
        }
        return true;
    };
    for (const Icon& icon : kIcons)
        if (!write(icon.id, icon.draw, icon.variant, icon.size))
            return 1;
    // The wait animation's frames are written as 500.png to 509.png.
    for (int frame = 0; frame < 10; frame++)
        if (!write(500 + frame, Wait, frame, 32))
            return 1;
    return 0;
}
