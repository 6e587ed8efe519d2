// What the downloads window needs beyond its rows to be usable without a
// mouse and readable in every theme.
#pragma once

namespace Gtk {
class Window;
}

namespace platform {

// Lets Esc and Ctrl+W close `window`, as they close dialogs and tabs
// elsewhere on the desktop; on Wayland, where the compositor may offer no
// key to close a window, they are a keyboard user's only way out.  Draws its
// dimmed status lines strongly enough to keep a contrast of 4.5:1 in GTK's
// themes (the theme's dimming leaves about 3.2:1 in the light one).
void make_accessible(Gtk::Window& window);

}  // namespace platform
