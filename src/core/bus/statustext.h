#pragma once

#include <QString>

// The German text for the controller's status or error code.
QString statusText(int code);
