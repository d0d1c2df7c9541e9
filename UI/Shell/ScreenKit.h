#pragma once

// What the tool screens (settings, diagnostics, logs, find the glasses) and the tour are
// assembled from: a top bar, button faces, label and value rows, hints, a report panel, the
// staggered rise of a screen's blocks and a toast at the bottom.

#include "UI/Shell/TavroButtonLabel.h"
#include "UI/Shell/TavroHeader.h"
#include "UI/Shell/TavroHint.h"
#include "UI/Shell/TavroKV.h"
#include "UI/Shell/TavroMono.h"
#include "UI/Shell/TavroRise.h"
#include "UI/Shell/TavroToast.h"
#include "UI/Shell/Theme.h"
