// Texts of labels, check boxes and buttons keep their full width: the panels' positions were
// laid out for a narrower font than the one the desktop may give, so a control whose text does
// not fit grows to it, and controls to its right on the same row make room: a right-aligned
// label by giving up room on its left, a push button by moving whole layout units, any other
// by moving along just enough.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

// Widens the GtkFixed's text controls to their texts; returns the rightmost pixel used.
inline int FitControlsToText(GtkWidget* fixed)
{
    struct Item {
        GtkWidget* w;
        int x, y, width, height;
    };
    std::vector<Item> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* w = GTK_WIDGET(c->data);
        Item it{w, 0, 0, 0, 0};
        gtk_container_child_get(GTK_CONTAINER(fixed), w, "x", &it.x, "y", &it.y, nullptr);
        gtk_widget_get_size_request(w, &it.width, &it.height);
        items.push_back(it);
    }
    g_list_free(children);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    int right = 0;
    for (size_t i = 0; i < items.size(); i++) {
        Item& it = items[i];
        bool text = GTK_IS_LABEL(it.w) || (GTK_IS_BUTTON(it.w) && !GTK_IS_COMBO_BOX(it.w));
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
