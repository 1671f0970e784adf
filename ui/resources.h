#pragma once

// Makes the compiled-in pictures and fonts (":/images/", ":/fonts/")
// available. The resources live in a static library, whose initialiser the
// linker would otherwise drop; call once before any window is built.
void initUiResources();
