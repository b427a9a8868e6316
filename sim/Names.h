// Names the simulator's script accepts for operations, buttons and ports.
#pragma once

#include <string>

#include "Items.h"
#include "Wire.h"

namespace sim {

// An operation by its name as the record shows it (case-sensitive).
bool OpFromName(const std::string& name, wire::Op& op);

}  // namespace sim

// A display name or enumerator-style name (case-insensitive), or a decimal
// number that fits the item's wire field; false when neither.
bool FrontPanelButtonFromStr(const char* text, FrontPanelInputItem::e_Button& button);
bool CameraButtonFromStr(const char* text, CameraButtonInputItem::e_CameraButton& button);
// A display name (case-insensitive) or a decimal number from 0 to 255.
bool CameraPortFromStr(const char* text, e_CameraPort& port);

// What each parser above accepts, for a message about a value it refused:
// "Power, Menu, ... or a number from 0 to 65535".
std::string FrontPanelButtonChoices();
std::string CameraButtonChoices();
std::string CameraPortChoices();
