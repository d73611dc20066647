// The one translation unit that holds the stb_sprintf implementation.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
