#pragma once

// The building blocks every screen of the app is made of, with their palette.

#include "UI/Shell/Kit/ActionTile.h"
#include "UI/Shell/Kit/Card.h"
#include "UI/Shell/Kit/ListItem.h"
#include "UI/Shell/Kit/PercentSlider.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/SectionHeader.h"
#include "UI/Shell/Kit/SignalBars.h"
#include "UI/Shell/Kit/StatusPill.h"
#include "UI/Shell/Kit/Theme.h"
