#pragma once

// What the tool screens (settings, diagnostics, logs, find the glasses) and the tour are
// assembled from: a top bar, button faces, label and value rows, hints, a report panel, the
// staggered rise of a screen's blocks and a toast at the bottom.

#include "UI/Shell/Kit/TavroButtonLabel.h"
#include "UI/Shell/Kit/TavroHeader.h"
#include "UI/Shell/Kit/TavroHint.h"
#include "UI/Shell/Kit/TavroKV.h"
#include "UI/Shell/Kit/TavroMono.h"
#include "UI/Shell/Kit/TavroRise.h"
#include "UI/Shell/Kit/TavroToast.h"
#include "UI/Shell/Kit/Theme.h"
