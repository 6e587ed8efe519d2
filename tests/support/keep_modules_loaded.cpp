// Linked into every program of the sanitized build (VALDRUNE_SANITIZE) and
// nowhere else: a dlclose() that keeps the module loaded.
//
// LeakSanitizer looks for leaks when the process ends, after the toolkits
// have let go of the modules they opened for a window: the GL driver and its
// libraries (Mesa unloads them when GTK closes the display), input methods,
// and whatever else the desktop's packages add.  A block that such a module
// keeps in its own globals is then pointed to by nothing, and is reported as
// a direct leak whose only frame is "<unknown module>": the module is gone,
// so no suppression can name it.  Which modules come and go depends on the
// packages installed and on the machine's graphics, so the sanitized suite
// keeps every module until the process ends, and LeakSanitizer sees their
// memory as that of any loaded library.
//
// The executable's own definition comes first in symbol lookup, so every
// library's call to dlclose() (GModule's, Mesa's, libglvnd's) lands here.
// The program never unloads a module of its own: its web engine module is
// made resident once loaded.
extern "C" int dlclose(void*) { return 0; }
