#pragma once

#include <QFont>

// The windows' layouts were drawn for a small 8-point font; the toolkit's
// default is larger and would clip the button captions.
QFont windowFont();
