// Every shape of the drawing surface, for code that makes or reads shapes of any kind (the
// surface, its ground plane, the overlay members). A unit that needs one family includes its
// own header.
#pragma once

#include "client_library/drawing/paper_dot.h"
#include "client_library/drawing/paper_lines.h"
#include "client_library/drawing/paper_points.h"
#include "client_library/drawing/paper_polygons.h"
#include "client_library/drawing/paper_rectangle.h"
#include "client_library/drawing/paper_tripwire.h"
