/*
 * Registers and unregisters the compiled-in images; the resource macros must be used outside any
 * namespace.
 */
#include "app/resources.h"

#include <QtGlobal>

void initResources()
{
    Q_INIT_RESOURCE(images);
}

void cleanupResources()
{
    Q_CLEANUP_RESOURCE(images);
}
