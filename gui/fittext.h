// Texts of labels, check boxes and buttons keep their full width: the panels' positions were
// laid out for a narrower font than the one the desktop may give, so a control whose text does
// not fit grows to it, and controls to its right on the same row make room: a right-aligned
// label by giving up room on its left, a push button by moving whole layout units, any other
// by moving along just enough.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

// Room between a label's text and the control it names.
enum { FIT_LABEL_GAP = 4 };

// A control a label names: an edit or a drop-down list.
inline bool FitIsField(GtkWidget* w)
{
    return GTK_IS_ENTRY(w) || GTK_IS_COMBO_BOX(w);
}

// The width a left-aligned label's text takes, 0 for any other control.
inline int FitLabelTextWidth(GtkWidget* w)
{
    if (!GTK_IS_LABEL(w) || gtk_label_get_xalign(GTK_LABEL(w)) >= 0.5f)
        return 0;
    const char* text = gtk_label_get_text(GTK_LABEL(w));
    if (!text || !*text)
        return 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(w, text);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
}

// A control of a GtkFixed with its place and requested size.
struct FitItem {
    GtkWidget* w;
    int x, y, width, height;
};

// The GtkFixed's controls in reading order (rows top to bottom, then left to right);
// sizedOnly leaves out those without a requested width.
inline std::vector<FitItem> FitItemsOf(GtkWidget* fixed, bool sizedOnly)
{
    std::vector<FitItem> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* w = GTK_WIDGET(c->data);
        FitItem it{w, 0, 0, 0, 0};
        gtk_container_child_get(GTK_CONTAINER(fixed), w, "x", &it.x, "y", &it.y, nullptr);
        gtk_widget_get_size_request(w, &it.width, &it.height);
        if (!sizedOnly || it.width > 0)
            items.push_back(it);
    }
    g_list_free(children);
    std::sort(items.begin(), items.end(), [](const FitItem& a, const FitItem& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return items;
}

// A label names the control right of it on its row, and the panels' grid lets the label's
// box run under that control: a text wider than the font the grid was made for would run
// into it. The control then moves right until the text stands clear, and with it every
// control of the same column (same x, named by a label at the same x), so the column stays
// one; a wide field gives the room up at its left and keeps its right edge. Controls further
// right on a row make room when the moved one reaches them.
inline void FitLabelColumns(GtkWidget* fixed)
{
    using Item = FitItem;
    std::vector<Item> items = FitItemsOf(fixed, true);
    auto sameRow = [](const Item& a, const Item& b) { return std::abs(a.y - b.y) <= 6; };
    // The control right of items[i] on its row, or -1.
    auto rightOf = [&](size_t i) {
        int best = -1;
        for (size_t j = 0; j < items.size(); j++)
            if (j != i && sameRow(items[i], items[j]) && items[j].x > items[i].x &&
                (best < 0 || items[j].x < items[(size_t)best].x))
                best = (int)j;
        return best;
    };
    struct Column {
        int labelX, controlX, shift;
    };
    std::vector<Column> columns;
    for (size_t i = 0; i < items.size(); i++) {
        int text = FitLabelTextWidth(items[i].w);
        int next = text ? rightOf(i) : -1;
        if (next < 0 || !FitIsField(items[(size_t)next].w))
            continue;
        int need = items[i].x + text + FIT_LABEL_GAP - items[(size_t)next].x;
        if (need <= 0)
            continue;
        bool known = false;
        for (Column& c : columns)
            if (c.labelX == items[i].x && c.controlX == items[(size_t)next].x) {
                c.shift = std::max(c.shift, need);
                known = true;
            }
        if (!known)
            columns.push_back({items[i].x, items[(size_t)next].x, need});
    }
    for (const Column& c : columns) {
        for (size_t i = 0; i < items.size(); i++) {
            if (items[i].x != c.labelX || !FitLabelTextWidth(items[i].w))
                continue;
            int next = rightOf(i);
            if (next < 0 || items[(size_t)next].x != c.controlX || !FitIsField(items[(size_t)next].w))
                continue;
            Item& moved = items[(size_t)next];
            moved.x += c.shift;
            bool wideField = (GTK_IS_ENTRY(moved.w) || GTK_IS_COMBO_BOX(moved.w)) && moved.width > 6 * 12;
            if (wideField) {
                moved.width -= c.shift;
                gtk_widget_set_size_request(moved.w, moved.width, moved.height);
            }
            gtk_fixed_move(GTK_FIXED(fixed), moved.w, moved.x, moved.y);
            // Whatever it now reaches on its row moves along.
            for (Item* left = &moved;;) {
                size_t li = (size_t)(left - items.data());
                int after = rightOf(li);
                if (after < 0)
                    break;
                Item& a = items[(size_t)after];
                int reach = FitLabelTextWidth(left->w) ? left->x + FitLabelTextWidth(left->w) + FIT_LABEL_GAP
                                                       : left->x + left->width + 2;
                if (reach <= a.x)
                    break;
                a.x = reach;
                gtk_fixed_move(GTK_FIXED(fixed), a.w, a.x, a.y);
                left = &a;
            }
        }
    }
}

// Widens the GtkFixed's text controls to their texts; returns the rightmost pixel used.
inline int FitControlsToText(GtkWidget* fixed)
{
    FitLabelColumns(fixed);
    using Item = FitItem;
    std::vector<Item> items = FitItemsOf(fixed, false);
    int right = 0;
    for (size_t i = 0; i < items.size(); i++) {
        Item& it = items[i];
        // A box without text has nothing to fit.
        bool bare = GTK_IS_BUTTON(it.w) && !gtk_bin_get_child(GTK_BIN(it.w));
        bool text = GTK_IS_LABEL(it.w) || (GTK_IS_BUTTON(it.w) && !GTK_IS_COMBO_BOX(it.w) && !bare);
        if (text && it.width > 0) {
            int natural = 0;
            gtk_widget_get_preferred_width(it.w, nullptr, &natural);
            if (natural > it.width) {
                it.width = natural;
                gtk_widget_set_size_request(it.w, it.width, it.height);
                // Same row (tops within a few pixels), further right: keep clear of it.
                // A right-aligned label that still holds its text gives up room on its left,
                // so its right edge stays where the column of values ends.
                for (size_t j = i + 1; j < items.size(); j++) {
                    Item& next = items[j];
                    if (std::abs(next.y - it.y) > 6 || next.x <= it.x)
                        continue;
                    int overlap = it.x + it.width + 2 - next.x;
                    if (overlap <= 0)
                        continue;
                    // Its text's own width: the preferred width never goes below the size
                    // the label was given.
                    int nextNatural = 0;
                    if (GTK_IS_LABEL(next.w) && gtk_label_get_xalign(GTK_LABEL(next.w)) >= 1.0f) {
                        PangoLayout* layout = gtk_widget_create_pango_layout(next.w, gtk_label_get_text(GTK_LABEL(next.w)));
                        pango_layout_get_pixel_size(layout, &nextNatural, nullptr);
                        g_object_unref(layout);
                        nextNatural += 2;
                    }
                    bool pushButton = GTK_IS_BUTTON(next.w) && !GTK_IS_TOGGLE_BUTTON(next.w) &&
                                      !GTK_IS_COMBO_BOX(next.w);
                    if (nextNatural > 0 && next.width - overlap >= nextNatural) {
                        next.width -= overlap;
                        next.x += overlap;
                        gtk_widget_set_size_request(next.w, next.width, next.height);
                    } else if (pushButton) {
                        // A push button moves by whole layout units, so it stays on the grid
                        // and keeps a whole unit clear of the text it gave way to.
                        next.x += (overlap + 12 + 11) / 12 * 12;
                    } else {
                        next.x += overlap;
                    }
                    gtk_fixed_move(GTK_FIXED(fixed), next.w, next.x, next.y);
                }
            }
        }
        if (it.width > 0)
            right = std::max(right, it.x + it.width);
    }
    return right;
}
