// Headlines on outgoing fax pages and the text output they and the send report use.
#include "headline.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fax.h"
#include "files.h"
#include "log.h"
#include "sff.h"
#include "tiffpng.h"
#include "timevalue.h"

namespace {

// The font selected into a drawing context travels with the context.
cairo_user_data_key_t fontKey;

// Cairo calls this with the description FaxSelectFont attached, when the context is destroyed or
// another font is set under fontKey, so selecting again releases the earlier font.
void FontFree(void* data)
{
    pango_font_description_free((PangoFontDescription*)data);
}

PangoFontDescription* FontOf(cairo_t* dc)
{
    // Null without a context, and null when no font has been selected into it yet.
    return dc ? (PangoFontDescription*)cairo_get_user_data(dc, &fontKey) : nullptr;
}

// Pango wants UTF-8; numbers and names from older peers may come as Latin-1.
std::string TextUtf8(const char* text)
{
    // A null text measures and draws as the empty string.
    if (!text)
        return std::string();
    // Valid UTF-8, plain ASCII included, passes through unchanged.
    if (g_utf8_validate(text, -1, nullptr))
        return text;
    // Otherwise each byte is taken as Latin-1: bytes below 0x80 stay as they are, and higher ones
    // become two bytes, e.g. 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|0x29 = 0xA9.
    std::string out;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p < 0x80) {
            out += (char)*p;
        } else {
            out += (char)(0xC0 | (*p >> 6));
            out += (char)(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

// A layout of text in dc's font. Fax pages are black and white, so glyphs are drawn
// without grey edges that the bilevel coding would drop.
PangoLayout* LayoutFor(cairo_t* dc, const std::string& text)
{
    PangoFontDescription* font = FontOf(dc);
    // Without a selected font there is no layout, so FaxTextWidth gives 0 and FaxDrawText draws
    // nothing.
    if (!font)
        return nullptr;
    PangoLayout* layout = pango_cairo_create_layout(dc);
    if (!layout)
        return nullptr;
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    // The layout is told that its context changed so that it uses the new antialias and metrics
    // settings.
    pango_layout_context_changed(layout);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), (int)text.size());
    return layout;
}

}  // namespace

int FaxSelectFont(cairo_t* dc, int font)
{
    if (!dc)
        return 0;
    PangoFontDescription* desc = pango_font_description_new();
    if (font == FAXFONT_HEADLINE) {
        pango_font_description_set_family(desc, "Monospace");
        pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
        // Sizes are absolute, so 32 and 40 are device pixels on the page surface, not points.
        pango_font_description_set_absolute_size(desc, 32 * PANGO_SCALE);
    } else if (font == FAXFONT_REPORT) {
        pango_font_description_set_family(desc, "Liberation Sans");
        pango_font_description_set_weight(desc, PANGO_WEIGHT_MEDIUM);
        pango_font_description_set_absolute_size(desc, 40 * PANGO_SCALE);
    } else {
        pango_font_description_free(desc);
        return 0;
    }
    // When cairo refuses the data it has not taken the description, so it is freed here.
    if (cairo_set_user_data(dc, &fontKey, desc, FontFree) != CAIRO_STATUS_SUCCESS) {
        pango_font_description_free(desc);
        return 0;
    }
    return 1;
}

int FaxTextWidth(cairo_t* dc, const char* text)
{
    // Lays the text out in the selected font, reads its pixel extent and drops the layout again.
    PangoLayout* layout = LayoutFor(dc, TextUtf8(text));
    if (!layout)
        return 0;
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
}

int FaxDrawText(cairo_t* dc, int x, int y, const char* text, int flags)
{
    PangoLayout* layout = LayoutFor(dc, TextUtf8(text));
    if (!layout)
        return 0;
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    // FAXTEXT_CENTER (6) contains the FAXTEXT_RIGHT bit (2), so centring is tested first against
    // the whole mask; e.g. text 300 pixels wide centred at x = 1000 starts at 850.
    if ((flags & FAXTEXT_CENTER) == FAXTEXT_CENTER)
        x -= width / 2;
    else if (flags & FAXTEXT_RIGHT)
        x -= width;
    // Save and restore keep the caller's source colour and path untouched by the white cell and
    // black text.
    cairo_save(dc);
    // opaque text cells as a fresh drawing context has them: the text stays legible
    // over whatever the page holds beneath it
    cairo_set_source_rgb(dc, 1, 1, 1);
    cairo_rectangle(dc, x, y, width, height);
    cairo_fill(dc);
    cairo_set_source_rgb(dc, 0, 0, 0);
    cairo_move_to(dc, x, y);
    pango_cairo_show_layout(dc, layout);
    cairo_restore(dc);
    g_object_unref(layout);
    // Flushed so that code reading the bitmap's pixels directly sees the text.
    cairo_surface_flush(cairo_get_target(dc));
    // 1 only while the context carries no error status.
    return cairo_status(dc) == CAIRO_STATUS_SUCCESS;
}

int FaxStampHeadline(PageBitmap* pages, int count, const char* sender, const char* receiver)
{
    if (!pages || count <= 0)
        return 0;
    if (!sender)
        sender = "";
    if (!receiver)
        receiver = "";
    char date[32];
    // The date is taken once, so every page shows the same time.
    TimeFormatStrftime(TimeNow(), date, sizeof(date), "%d.%m.%Y %H:%M");
    // The first page's width places the text on all pages.
    const int W = pages[0].width;
    // A failing page clears ok, but the loop goes on and stamps the remaining pages.
    int ok = 1;
    for (int i = 0; i < count; i++) {
        // A black-and-white page stays one bit a pixel: the headline is drawn on a
        // 32-bit strip of its top rows, which goes back as bits (black on white).
        PageBitmap band{};
        // Only the top min(height, 128) rows of a bilevel page are drawn on; other pages, or a
        // band that cannot be taken, are drawn on directly.
        const bool banded =
            BmpIsBilevel(&pages[i]) && BmpBandGet(&pages[i], 0, std::min(pages[i].height, HEADLINE_BAND), &band);
        PageBitmap* target = banded ? &band : &pages[i];
        cairo_t* dc = BmpCreateDC(target) ? target->dc : nullptr;
        if (!dc || !FaxSelectFont(dc, FAXFONT_HEADLINE)) {
            BmpFree(&band);
            ok = 0;
            continue;
        }
        char pageText[64];
        snprintf(pageText, sizeof(pageText), "%s %d/%d", date, i + 1, count);
        const int S = FaxTextWidth(dc, sender);
        const int R = FaxTextWidth(dc, receiver);
        const int P = FaxTextWidth(dc, pageText);
        FaxDrawText(dc, HEADLINE_MARGIN, HEADLINE_TOP, sender, FAXTEXT_LEFT);
        // With W = 1728, S = 200, R = 300 and P = 400, the receiver starts at 100 + 200 + (1728 -
        // 200 - 200 - 300 - 400) / 2 = 614, leaving 314 pixels on either side of it.
        FaxDrawText(dc, HEADLINE_MARGIN + S + (W - 2 * HEADLINE_MARGIN - S - R - P) / 2, HEADLINE_TOP, receiver,
                    FAXTEXT_LEFT);
        FaxDrawText(dc, W - HEADLINE_MARGIN, HEADLINE_TOP, pageText, FAXTEXT_RIGHT);
        if (banded) {
            cairo_surface_flush(band.bitmap);
            // grey glyph edges (a font that ignores the no-antialias setting) need
            // the page in 32 bits
            if (!BmpBandPut(&pages[i], 0, &band) && !(BmpWiden(&pages[i]) && BmpBandPut(&pages[i], 0, &band)))
                ok = 0;
            BmpFree(&band);
        }
    }
    return ok;
}

int CopyTIFFWithHeadline(const char* outputPath, const char* inputTiff, const char* sender,
                         const char* receiver)
{
    PageBitmap* pages = nullptr;
    // A null path counts as a failed open.
    int count = inputTiff ? TiffReadPages(&pages, inputTiff) : TIFF_ERR_OPEN;
    if (count == TIFF_ERR_OPEN)
        LogPrintf("CopyTIFFWithHeadline: can't open <%s>", inputTiff ? inputTiff : "");
    // Zero pages and read errors give 0; only a failed open is logged.
    if (count <= 0)
        return 0;
    int result = 0;
    // Nothing is written when any page could not be stamped.
    if (FaxStampHeadline(pages, count, sender, receiver))
        result = TiffWritePages(outputPath, pages, count);
    BmpFreePages(pages, count);
    return result;
}

uint8_t* TiffToSffWithHeadline(const char* tiffPath, size_t* length, int* pageCount, const char* sender,
                               const char* receiver)
{
    // The outputs are cleared first, so every failure path leaves them at 0.
    if (length)
        *length = 0;
    if (pageCount)
        *pageCount = 0;
    PageBitmap* pages = nullptr;
    int count = tiffPath ? TiffReadPages(&pages, tiffPath) : TIFF_ERR_OPEN;
    if (count == TIFF_ERR_OPEN)
        LogPrintf("error: can't open <%s>", tiffPath ? tiffPath : "");
    if (count <= 0)
        return nullptr;
    // The overlay's result is ignored: pages without a letterhead are still sent.
    FaxOverlayPng(pages, count);
    // Pages are made bilevel before stamping, so the headline goes through the banded path and the
    // pages stay one bit a pixel for the SFF coder.
    for (int i = 0; i < count; i++)
        BmpToBilevel(&pages[i]);
    uint8_t* sff = nullptr;
    size_t n = 0;
    if (FaxStampHeadline(pages, count, sender, receiver))
        sff = SffEncode(pages, count, &n);
    BmpFreePages(pages, count);
    // Length and page count are reported only when SFF data was made.
    if (sff) {
        if (length)
            *length = n;
        if (pageCount)
            *pageCount = count;
    }
    return sff;
}
