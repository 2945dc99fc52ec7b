// The window tests of this folder share the console's display fixture.
#include "../../../gui/tests/helper_guitest.cpp"
