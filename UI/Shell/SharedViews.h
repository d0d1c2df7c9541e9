#pragma once

// The building blocks every screen of the app is made of, with their palette.

#include "UI/Shell/ActionTile.h"
#include "UI/Shell/Card.h"
#include "UI/Shell/ListItem.h"
#include "UI/Shell/PercentSlider.h"
#include "UI/Shell/PressScale.h"
#include "UI/Shell/SectionHeader.h"
#include "UI/Shell/SignalBars.h"
#include "UI/Shell/StatusPill.h"
#include "UI/Shell/Theme.h"
