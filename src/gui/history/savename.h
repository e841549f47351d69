#pragma once

#include <QString>

// The name a save dialog's answer stands for: `path` as typed, with the
// extension of the chosen filter ("PDF (*.pdf)") added when the name has
// none, as file dialogs of the desktops do.
QString withFilterSuffix(const QString &path, const QString &filter);
