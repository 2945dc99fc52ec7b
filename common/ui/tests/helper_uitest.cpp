// The window tests of this folder share the console's display fixture and its clicks.
#include "../../../gui/tests/helper_guitest.cpp"
#include "../../../gui/tests/helper_guiclick.cpp"
