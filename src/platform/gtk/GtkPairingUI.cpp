#include "platform/gtk/GtkPairingUI.h"

#include <gdk/gdkkeysyms.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>

#include <memory>
#include <utility>

#include "base/Log.h"
#include "dispatch/MainThread.h"

namespace {

// Panel geometry: 420 x 380, element frames measured from the bottom left.
constexpr int kPanelWidth = 420;
constexpr int kPanelHeight = 380;
constexpr int kImageSide = 256;

int topOf(int bottomY, int height) {
    return kPanelHeight - bottomY - height;
}

void runAction(GtkWidget*, gpointer data) {
    auto* action = static_cast<std::function<void()>*>(data);
    // Out of the menu's own signal emission: the action may run a modal dialog.
    MainThread::post([action] { (*action)(); });
}

GdkPixbuf* pixbufOf(const QRBitmap& bitmap) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, bitmap.width, bitmap.height);
    if (!pixbuf) return nullptr;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            const guchar v = bitmap.pixels[static_cast<size_t>(y) * bitmap.width + x];
            guchar* p = pixels + y * stride + x * 3;
            p[0] = p[1] = p[2] = v;
        }
    }
    return pixbuf;
}

// The folder opener's exit: a failure it reports is logged once.
void folderOpenerEnded(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
    GError* error = nullptr;
    if (!g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error)) {
        vqLog("cannot open " + *folder + ": xdg-open: " + error->message);
        g_error_free(error);
    }
    g_object_unref(source);
}

void resetSigpipe(gpointer) {
    // The server ignores SIGPIPE; a program it starts gets the default back.
    signal(SIGPIPE, SIG_DFL);
}

// Opens a folder the way the desktop does, when no file manager answers on
// the bus: xdg-open asks the desktop's own opener. GIO's handler list, which
// a bare session often lacks, is the last resort.
void openFolder(const char* folder) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_child_setup(launcher, resetSigpipe, nullptr, nullptr);
    GError* error = nullptr;
    const char* argv[] = {"xdg-open", folder, nullptr};
    GSubprocess* opener = g_subprocess_launcher_spawnv(launcher, argv, &error);
    g_object_unref(launcher);
    if (opener) {
        g_subprocess_wait_check_async(opener, nullptr, folderOpenerEnded, new std::string(folder));
        return;
    }
    g_clear_error(&error);
    GFile* file = g_file_new_for_path(folder);
    char* uri = g_file_get_uri(file);
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        vqLog(std::string("cannot open ") + folder + ": " + error->message);
        g_error_free(error);
    }
    g_free(uri);
    g_object_unref(file);
}

// The open menu's key equivalents. A popped-up menu grabs the keyboard and
// GTK 3 looks at no accelerator while it is open, so the menu handles them
// itself: Ctrl+key picks the item as Return would (the menu closes, then the
// item activates).
struct MenuKeys {
    std::vector<std::pair<guint, GtkWidget*>> items;  // lower-case keyval, item of the menu
};

// True when the event's key is `keyval`, also on a layout whose letters are
// not Latin (the key's symbol in the first group, as GTK's accelerators do).
bool isKey(const GdkEventKey* event, guint keyval) {
    if (gdk_keyval_to_lower(event->keyval) == keyval) return true;
    guint first = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    return gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode,
                                               static_cast<GdkModifierType>(0), 0, &first, nullptr,
                                               nullptr, nullptr) &&
           gdk_keyval_to_lower(first) == keyval;
}

gboolean onMenuKey(GtkWidget* menu, GdkEventKey* event, gpointer data) {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != GDK_CONTROL_MASK) return FALSE;
    for (const auto& [keyval, item] : static_cast<const MenuKeys*>(data)->items) {
        if (!isKey(event, keyval) || !gtk_widget_is_sensitive(item)) continue;
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), item, TRUE);
        return TRUE;
    }
    return FALSE;
}

void forgetMenuKeys(gpointer data) {
    delete static_cast<MenuKeys*>(data);
}

}  // namespace

bool GtkPairingUI::openDisplay() {
    return gtk_init_check(nullptr, nullptr);
}

GtkPairingUI::GtkPairingUI() {
    accelGroup_ = gtk_accel_group_new();
}

GtkPairingUI::~GtkPairingUI() {
    if (panel_) gtk_widget_destroy(panel_);
    if (menu_) g_object_unref(menu_);
    if (indicator_) g_object_unref(indicator_);
    g_object_unref(accelGroup_);
}

void GtkPairingUI::installStatusItem(const std::string& accessibleName) {
    if (indicator_) return;
    indicator_ = app_indicator_new("velqor-server", "security-high-symbolic",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, accessibleName.c_str());
    // The icon's own description is what screen readers announce for it.
    app_indicator_set_icon_full(indicator_, "security-high-symbolic", accessibleName.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkPairingUI::setSessionLook(const std::string& icon, const std::string& description) {
    if (!indicator_) return;
    app_indicator_set_icon_full(indicator_, icon.c_str(), description.c_str());
    app_indicator_set_title(indicator_, description.c_str());
}

void GtkPairingUI::setMenu(std::vector<MenuEntry> entries) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelGroup_);
    std::vector<std::unique_ptr<std::function<void()>>> actions;
    auto* keys = new MenuKeys;
    for (auto& entry : entries) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.title.c_str());
        if (!entry.separator) {
            gtk_widget_set_sensitive(item, entry.enabled);
            if (entry.key) {
                // The accelerator shows the key beside the entry and in the menu
                // exported over D-Bus; onMenuKey acts on it.
                const guint keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(entry.key));
                gtk_widget_add_accelerator(item, "activate", accelGroup_, keyval, GDK_CONTROL_MASK,
                                           GTK_ACCEL_VISIBLE);
                keys->items.emplace_back(keyval, item);
            }
            if (entry.action) {
                actions.push_back(std::make_unique<std::function<void()>>(entry.action));
                g_signal_connect(item, "activate", G_CALLBACK(runAction), actions.back().get());
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // The table lives as long as the menu, whose items it names.
    g_object_set_data_full(G_OBJECT(menu), "velqor-menu-keys", keys, forgetMenuKeys);
    g_signal_connect(menu, "key-press-event", G_CALLBACK(onMenuKey), keys);
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);
    if (indicator_) app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    menuActions_ = std::move(actions);
}

int GtkPairingUI::runAlert(const Alert& alert) {
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL,
        alert.style == Alert::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informative.c_str());
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    }
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response >= 0 ? response : -1;
}

void GtkPairingUI::showQRPanel(QRPanel content) {
    closeQRPanel();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), content.title.c_str());
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), kPanelWidth, kPanelHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, kPanelWidth, kPanelHeight);

    GtkWidget* image = gtk_image_new();
    gtk_widget_set_size_request(image, kImageSide, kImageSide);
    if (content.image) {
        if (GdkPixbuf* full = pixbufOf(*content.image)) {
            // Nearest neighbour keeps the modules sharp.
            GdkPixbuf* scaled =
                gdk_pixbuf_scale_simple(full, kImageSide, kImageSide, GDK_INTERP_NEAREST);
            gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled);
            g_object_unref(scaled);
            g_object_unref(full);
        }
    }
    gtk_fixed_put(GTK_FIXED(fixed), image, 82, topOf(92, kImageSide));

    GtkWidget* label = gtk_label_new(content.url.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_size_request(label, 380, 22);
    gtk_fixed_put(GTK_FIXED(fixed), label, 20, topOf(54, 22));

    GtkWidget* button = gtk_button_new_with_label("복사");
    gtk_widget_set_size_request(button, 100, 28);
    copyAction_ = std::make_unique<std::function<void()>>(std::move(content.onCopy));
    if (*copyAction_) g_signal_connect(button, "clicked", G_CALLBACK(runAction), copyAction_.get());
    const bool withPin = static_cast<bool>(content.onPin);
    gtk_fixed_put(GTK_FIXED(fixed), button, withPin ? 90 : 160, topOf(18, 28));
    if (withPin) {
        // Without a tray (GNOME's default) this panel is where pairing by PIN starts.
        GtkWidget* pinButton = gtk_button_new_with_label("PIN으로 페어링");
        gtk_widget_set_size_request(pinButton, 130, 28);
        pinAction_ = std::make_unique<std::function<void()>>(std::move(content.onPin));
        g_signal_connect(pinButton, "clicked", G_CALLBACK(runAction), pinAction_.get());
        gtk_fixed_put(GTK_FIXED(fixed), pinButton, 200, topOf(18, 28));
    }

    gtk_container_add(GTK_CONTAINER(window), fixed);
    // Closing only hides the panel; the controller may still refer to it.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    panel_ = window;
}

void GtkPairingUI::closeQRPanel() {
    if (!panel_) return;
    gtk_widget_destroy(panel_);
    panel_ = nullptr;
}

void GtkPairingUI::copyText(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
}

void GtkPairingUI::clearClipboard() {
    // Owning the selection with empty text leaves nothing to paste, whoever held it.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", 0);
}

void GtkPairingUI::revealFile(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* reply = nullptr;
    if (bus) {
        reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        g_object_unref(bus);
    } else {
        g_variant_builder_clear(&uris);
    }
    if (reply) {
        g_variant_unref(reply);
    } else {
        g_clear_error(&error);
        GFile* folder = g_file_get_parent(file);
        char* folderPath = folder ? g_file_get_path(folder) : nullptr;
        if (folderPath) {
            openFolder(folderPath);
        } else {
            vqLog("cannot reveal " + path + ": no folder");
        }
        g_free(folderPath);
        if (folder) g_object_unref(folder);
    }
    g_free(uri);
    g_object_unref(file);
}

void GtkPairingUI::quit() {
    MainThread::quit();
}
