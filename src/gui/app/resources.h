#pragma once

// Registers the compiled-in images. The library is static, so the resource
// bundle is only linked in where someone asks for it.
void initResources();
void cleanupResources();
