#pragma once
// Registers the pictures, skins and help page compiled into the programs'
// resource library (once; later calls do nothing).
void InitTrayResources();
