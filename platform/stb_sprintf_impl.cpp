// The one translation unit that holds the stb_sprintf implementation.
// Without NOUNALIGNED stb stores words at unaligned addresses, which is undefined behaviour.
#define STB_SPRINTF_NOUNALIGNED
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
